// One run of the command line: decide, print, act, and turn the end into an exit status.
#pragma once

#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "cli/application.h"
#include "support/clock.h"
#include "support/console_sink.h"
#include "support/result.h"

namespace tallyloom::cli {

enum class RunEnd {
  kDone,          // ordinary end: the action ran, or help or the version was printed
  kUnknownTopic,  // the help command named no command; exit status 3 without a fatal line
};

// Runs app over the full process arguments (args[0] is the program path and gives the help
// name). Pages and messages go to console, each in one call; then the run action is called
// when nothing else ended the run. The error is the text for the fatal line: a usage error or
// an option conflict, already shown on standard output.
Result<RunEnd> RunCommandLine(App app, std::span<const std::string_view> args,
                              ConsoleSink& console);

// "YYYY/MM/DD hh:mm:ss <error text>\n" in local time.
std::string FatalLine(const std::tm& local, std::string_view error_text);

// The exit status of a run: 0 when done, 3 for an unknown topic, and 1 after writing the fatal
// line, stamped from clock, to standard error.
int Finish(const Result<RunEnd>& end, ConsoleSink& console, const Clock& clock);

}  // namespace tallyloom::cli
