// Entry of the node: run mode of the HTTP layer, then one run of the command line.
#include <cstdlib>
#include <string_view>
#include <vector>

#include "app.h"
#include "cli/run.h"
#include "server/console/run_mode.h"
#include "server/server.h"
#include "support/clock.h"
#include "support/console_sink.h"
#include "support/process_start.h"

int main(int argc, char** argv) {
  using namespace tallyloom;
  OpenClosedStandardStreams();
  LoadLocalTimeZone();
  // Decided before anything else, in every mode: an unknown value must stop even "-h".
  const char* run_mode_value = std::getenv(server::kRunModeVariable);
  const auto run_mode = server::ParseRunMode(run_mode_value);
  if (!run_mode) {
    ProcessConsole().Err(server::UnknownRunModeMessage(run_mode_value));
    return 2;
  }
  server::SetProcessRunMode(*run_mode);

  // argc may be 0 (execve with an empty argv): the run then reads no options and the help
  // name falls back to the application name.
  const std::vector<std::string_view> args(argv, argv + argc);
  return cli::Finish(cli::RunCommandLine(NodeApp(server::Server), args, ProcessConsole()),
                     ProcessConsole(), SystemClock());
}
