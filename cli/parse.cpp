// The option grammar and the decision of a run's outcome.
#include "cli/parse.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "support/quote.h"

namespace tallyloom::cli {
namespace {

const Flag* Find(const std::vector<Flag>& flags, std::string_view name) {
  for (const Flag& flag : flags) {
    if (flag.name == name || (!flag.short_name.empty() && flag.short_name == name)) return &flag;
  }
  return nullptr;
}

std::string BadSyntax(std::string_view arg) { return "bad flag syntax: " + std::string(arg); }

std::string NotDefined(std::string_view name) {
  return "flag provided but not defined: -" + std::string(name);
}

std::string InvalidBool(std::string_view value, std::string_view name) {
  std::string message = "invalid boolean value ";
  AppendQuoted(message, value);
  message += " for -";
  message += name;
  message += ": parse error";
  return message;
}

std::string NeedsArgument(std::string_view name) {
  return "flag needs an argument: -" + std::string(name);
}

bool Matches(const Command& command, std::string_view word) {
  return word == command.name || (!command.alias.empty() && word == command.alias);
}

bool Given(const Reading& reading, std::string_view name) {
  return std::find(reading.given_names.begin(), reading.given_names.end(), name) !=
         reading.given_names.end();
}

// The help command over the arguments behind its word: its own table knows the help option
// alone, and only the first positional argument is a topic.
ParseOutcome ParseHelpCommand(std::span<const std::string_view> args) {
  bool help = false;
  const Command help_command = HelpCommand(&help);
  ParseOutcome outcome;
  outcome.command = help_command.name;
  const Reading reading = ReadFlags(help_command.flags, args);
  std::optional<std::string> error = reading.error;
  if (!error) error = Conflict(help_command.flags.front(), reading);
  if (error) {
    outcome.outcome = Outcome::kCommandUsageError;
    outcome.error = std::move(*error);
    return outcome;
  }
  if (help) {
    outcome.outcome = Outcome::kCommandHelp;
    return outcome;
  }
  if (reading.positional.empty()) {
    outcome.outcome = Outcome::kAppHelp;
    return outcome;
  }
  const std::string_view topic = reading.positional.front();
  if (topic.empty()) {
    outcome.outcome = Outcome::kShortHelp;
    return outcome;
  }
  for (const Command& command : Commands(nullptr)) {
    if (Matches(command, topic)) {
      outcome.outcome = Outcome::kCommandHelp;
      outcome.command = command.name;
      return outcome;
    }
  }
  outcome.outcome = Outcome::kUnknownTopic;
  outcome.topic = std::string(topic);
  return outcome;
}

}  // namespace

// The grammar, one argument at a time from the left (one dash and two mean the same):
//
//   argument            result
//   ------------------  ----------------------------------------------------------------
//   "", "-", "x..."     not an option: it and everything behind it are positional
//   "--"                dropped; everything behind it is positional
//   "---x", "-=x"       error "bad flag syntax: <argument>"
//   "-x" / "--x"        x undefined: error "flag provided but not defined: -x"
//   "-bool"             true; the next argument is left alone
//   "-bool=v"           v in {1 t T TRUE true True 0 f F FALSE false False}, else error
//                       "invalid boolean value <quoted v> for -bool: parse error"
//   "-str=v"            v, which may be empty and may hold "="
//   "-str v"            the next argument, whatever it looks like ("-h" and "--" too)
//   "-str" (last)       error "flag needs an argument: -str"
//   repeated            the last value wins
Reading ReadFlags(const std::vector<Flag>& flags, std::span<const std::string_view> args) {
  Reading reading;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++i;
      break;
    }
    std::string_view rest = arg.substr(arg[1] == '-' ? 2 : 1);
    if (rest.empty() || rest[0] == '-' || rest[0] == '=') {
      reading.error = BadSyntax(arg);
      return reading;
    }
    const size_t equals = rest.find('=');
    const std::string_view name = rest.substr(0, equals);
    const Flag* flag = Find(flags, name);
    if (flag == nullptr) {
      reading.error = NotDefined(name);
      return reading;
    }
    reading.given_names.push_back(name);
    if (flag->kind == FlagKind::kBool) {
      bool value = true;
      if (equals != std::string_view::npos) {
        const std::string_view text = rest.substr(equals + 1);
        const std::optional<bool> parsed = ParseBool(text);
        if (!parsed) {
          reading.error = InvalidBool(text, name);
          return reading;
        }
        value = *parsed;
      }
      if (flag->bool_target != nullptr) *flag->bool_target = value;
      continue;
    }
    std::string_view value;
    if (equals != std::string_view::npos) {
      value = rest.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      reading.error = NeedsArgument(name);
      return reading;
    }
    if (flag->string_target != nullptr) *flag->string_target = std::string(value);
  }
  reading.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return reading;
}

std::optional<std::string> Conflict(const Flag& flag, const Reading& reading) {
  if (flag.short_name.empty() || !Given(reading, flag.name) || !Given(reading, flag.short_name)) {
    return std::nullopt;
  }
  return "Cannot use two forms of the same flag: " + flag.short_name + " " + flag.name;
}

ParseOutcome Parse(const App& app, std::span<const std::string_view> args) {
  bool help = false;
  bool version = false;
  const std::vector<Flag> flags = GlobalFlags(app, &help, &version);
  for (const Flag& flag : flags) StoreDefault(flag);
  const Reading reading = ReadFlags(flags, args);

  ParseOutcome outcome;
  // The conflict test runs even after a reading error and wins over it.
  for (const Flag& flag : flags) {
    if (flag.bool_target != &help && flag.bool_target != &version) continue;
    if (std::optional<std::string> conflict = Conflict(flag, reading)) {
      outcome.outcome = Outcome::kConflict;
      outcome.error = std::move(*conflict);
      return outcome;
    }
  }
  if (reading.error) {
    outcome.outcome = Outcome::kUsageError;
    outcome.error = *reading.error;
    return outcome;
  }
  if (help) {
    outcome.outcome = Outcome::kAppHelp;
    return outcome;
  }
  if (version) {
    outcome.outcome = Outcome::kVersion;
    return outcome;
  }
  const std::span<const std::string_view> positional = reading.positional;
  if (!positional.empty() && Matches(HelpCommand(nullptr), positional.front())) {
    return ParseHelpCommand(positional.subspan(1));
  }
  outcome.positional = reading.positional;
  return outcome;
}

}  // namespace tallyloom::cli
