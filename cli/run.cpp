// Prints what a run's outcome asks for and calls the run action.
#include "cli/run.h"

#include <utility>

#include "cli/help.h"
#include "cli/parse.h"
#include "support/time_format.h"

namespace tallyloom::cli {
namespace {

// Carries a command line from arguments to exit status. RunCommandLine lets Parse decide the
// outcome, then prints the matching page or message or calls the run action. The three error
// outcomes explain themselves on standard output and return the bare error text, which Finish
// later writes to standard error behind FatalLine's stamp.
Command CommandNamed(std::string_view name) {
  for (Command& command : Commands(nullptr)) {
    if (command.name == name) return std::move(command);
  }
  return HelpCommand(nullptr);
}

}  // namespace

Result<RunEnd> RunCommandLine(App app, std::span<const std::string_view> args,
                              ConsoleSink& console) {
  // Needs the full args, program path included, and must come before any page is built from app.
  // Since app is a by-value copy, the caller's object keeps its own name.
  SetHelpName(app, args);
  const std::span<const std::string_view> options = args.empty() ? args : args.subspan(1);
  const ParseOutcome outcome = Parse(app, options);
  switch (outcome.outcome) {
    case Outcome::kRun:
      // The positional views point into args, so the caller's argument storage must outlive the
      // action.
      if (app.action) app.action(outcome.positional);
      return RunEnd::kDone;
    case Outcome::kAppHelp:
      console.Out(AppHelpPage(app));
      return RunEnd::kDone;
    case Outcome::kVersion:
      console.Out(VersionLine(app));
      return RunEnd::kDone;
    case Outcome::kCommandHelp:
      console.Out(CommandHelpPage(app, CommandNamed(outcome.command)));
      return RunEnd::kDone;
    case Outcome::kShortHelp:
      console.Out(ShortAppPage(app));
      return RunEnd::kDone;
    case Outcome::kUnknownTopic:
      console.Err(UnknownTopicMessage(outcome.topic));
      return RunEnd::kUnknownTopic;
    case Outcome::kUsageError:
      console.Out("Incorrect Usage. " + outcome.error + "\n\n");
      console.Out(AppHelpPage(app));
      return Error{outcome.error};
    case Outcome::kConflict:
      console.Out(outcome.error + "\n");
      console.Out(AppHelpPage(app));
      return Error{outcome.error};
    case Outcome::kCommandUsageError:
      console.Out("Incorrect Usage: " + outcome.error + "\n\n");
      console.Out(CommandHelpPage(app, CommandNamed(outcome.command)));
      return Error{outcome.error};
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return RunEnd::kDone;
}

std::string FatalLine(const std::tm& local, std::string_view error_text) {
  std::string line = LoggerStamp(local);
  line.append(" ").append(error_text).append("\n");
  return line;
}

int Finish(const Result<RunEnd>& end, ConsoleSink& console, const Clock& clock) {
  // The clock is read only on failure; the other two ends write nothing here.
  if (!end.ok()) {
    console.Err(FatalLine(ToLocalTime(clock.Now()), end.error().message));
    return 1;
  }
  return *end == RunEnd::kUnknownTopic ? 3 : 0;
}

}  // namespace tallyloom::cli
