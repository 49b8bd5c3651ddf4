// Reading a command line: the option grammar and the order in which a run's outcome is decided.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/application.h"
#include "cli/flag.h"

namespace tallyloom::cli {

// What one pass of the option grammar over a table found.
struct Reading {
  std::optional<std::string> error;           // the first error; reading stopped there
  std::vector<std::string_view> positional;   // everything behind the options
  std::vector<std::string_view> given_names;  // each option name as read, in order
};

// Reads options from the front of args into the flags' bound variables (values read before an
// error stay stored). Defaults are not stored here.
Reading ReadFlags(const std::vector<Flag>& flags, std::span<const std::string_view> args);

// "Cannot use two forms of the same flag: <short> <long>" when both names of flag were given,
// in either order and with any values.
std::optional<std::string> Conflict(const Flag& flag, const Reading& reading);

enum class Outcome {
  kRun,                // call the run action with positional
  kAppHelp,            // application help page
  kVersion,            // version line
  kCommandHelp,        // help page of command
  kShortHelp,          // short application page (empty help topic)
  kUnknownTopic,       // unknown-topic message for topic; exit status 3
  kUsageError,         // "Incorrect Usage. <error>", application page; fatal
  kConflict,           // "<error>", application page; fatal
  kCommandUsageError,  // "Incorrect Usage: <error>", help page of command; fatal
};

struct ParseOutcome {
  Outcome outcome = Outcome::kRun;
  std::string error;                         // the error text of the three error outcomes
  std::string command;                       // kCommandHelp, kCommandUsageError: the command's name
  std::string topic;                         // kUnknownTopic: exactly as typed
  std::vector<std::string_view> positional;  // kRun: views into args
};

// Stores the defaults into app's bound variables, reads args (the arguments behind the program
// path) and decides the outcome, in this order: option conflict (help before version), usage
// error, help option, version option, help command ("help" or "h" as the first positional),
// run. Writes nothing to the console and calls no action.
ParseOutcome Parse(const App& app, std::span<const std::string_view> args);

}  // namespace tallyloom::cli
