// The automatic help option, version option and help command; the help name.
#include "cli/application.h"

namespace tallyloom::cli {

// Builds the option and command entries that are added to an application's own, and derives the
// program name for the usage lines. A run passes pointers, so that reading an option writes into
// its variables; the help pages pass nullptr, because they only render.
Flag HelpFlag(bool* target) { return BoolFlag("help", "h", "show help", false, target); }

Flag VersionFlag(bool* target) {
  return BoolFlag("version", "v", "print the version", false, target);
}

Command HelpCommand(bool* help_target) {
  return Command{.name = "help",
                 .alias = "h",
                 .usage = "Shows a list of commands or help for one command",
                 .args_usage = "[command]",
                 .flags = {HelpFlag(help_target)}};
}

std::vector<Flag> GlobalFlags(const App& app, bool* help_target, bool* version_target) {
  std::vector<Flag> flags = app.flags;
  // Find in cli/parse.cpp takes the first match, so an application option that is itself named
  // "help" or "h" wins over this one.
  flags.push_back(HelpFlag(help_target));
  if (!app.version.empty()) flags.push_back(VersionFlag(version_target));
  return flags;
}

std::vector<Command> Commands(bool* help_target) { return {HelpCommand(help_target)}; }

std::string HelpName(std::string_view program_path, std::string_view fallback) {
  // For "/usr/bin/tallyloom/" last is 17, the cut drops the final slash, and the slash then found
  // at 8 leaves "tallyloom".
  const size_t last = program_path.find_last_not_of('/');
  if (last == std::string_view::npos) return std::string(fallback);
  program_path = program_path.substr(0, last + 1);
  const size_t slash = program_path.rfind('/');
  return std::string(slash == std::string_view::npos ? program_path
                                                     : program_path.substr(slash + 1));
}

void SetHelpName(App& app, std::span<const std::string_view> args) {
  app.help_name = args.empty() ? app.name : HelpName(args.front(), app.name);
}

}  // namespace tallyloom::cli
