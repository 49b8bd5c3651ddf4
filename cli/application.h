// The description of a command-line application and the entries every application gets.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flag.h"

namespace tallyloom::cli {

// Called with the positional arguments when no help, version or error ends the run first.
using RunAction = std::function<void(std::span<const std::string_view> positional)>;

struct App {
  std::string name;       // shown on NAME lines and in the version line
  std::string help_name;  // shown on USAGE lines; set from the program path by SetHelpName
  std::string usage;
  std::string version;      // empty: no version option and no VERSION section
  std::vector<Flag> flags;  // the application's own, in the order the pages list them
  RunAction action;
};

struct Command {
  std::string name;
  std::string alias;  // empty: none
  std::string usage;
  std::string args_usage;
  std::vector<Flag> flags;
};

// The automatic entries. The flags' targets are where the reader stores their values; pass
// nullptr for tables that are only rendered.
Flag HelpFlag(bool* target);
Flag VersionFlag(bool* target);
Command HelpCommand(bool* help_target);

// The option table as it is read and shown: the application's flags, then the help option,
// then the version option when the version is not empty.
std::vector<Flag> GlobalFlags(const App& app, bool* help_target, bool* version_target);

// The command table: the help command alone, since the application declares no commands.
std::vector<Command> Commands(bool* help_target);

// The last element of the program path, trailing slashes ignored: "./build/tallyloom" and
// "/usr/bin/tallyloom/" both give "tallyloom". A path with nothing left ("" or "/") gives
// fallback, the application name, so the usage line still names a program.
std::string HelpName(std::string_view program_path, std::string_view fallback);

// Set-up of a run over the full process arguments: the help name from args[0]. With no
// arguments at all (a start through execve with an empty argv) the help name is the
// application name.
void SetHelpName(App& app, std::span<const std::string_view> args);

}  // namespace tallyloom::cli
