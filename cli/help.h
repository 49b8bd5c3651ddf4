// The help pages, the version line and the unknown-topic message, rendered to strings.
#pragma once

#include <string>
#include <string_view>

#include "cli/application.h"
#include "cli/flag.h"

namespace tallyloom::cli {

// One option as "<left part>\t<description>", before alignment: the names long first, "-" for
// one-character names and "--" for longer ones, " value" behind each name of a string option,
// joined by ", "; then the usage and " (default: ...)", trimmed. The default is the built-in
// one, never a value read from the command line: a quoted literal for strings (no default part
// when it is empty), false/true for booleans.
std::string OptionLine(const Flag& flag);

// The pages, aligned and ready to write whole. Users rely on their exact layout.
// The application page: NAME (application name), USAGE (help name), VERSION, COMMANDS,
// GLOBAL OPTIONS.
std::string AppHelpPage(const App& app);
// The page of one command; it and the short page end in a line of three spaces.
std::string CommandHelpPage(const App& app, const Command& command);
// The page for an empty help topic: NAME and USAGE with the help name, no VERSION, OPTIONS.
std::string ShortAppPage(const App& app);

// "<application name> version <version>\n": always the application name, never the help name.
std::string VersionLine(const App& app);

// "No help topic for '<topic>'\n", the topic exactly as typed.
std::string UnknownTopicMessage(std::string_view topic);

}  // namespace tallyloom::cli
