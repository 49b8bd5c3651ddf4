// Placeholder entry: replaced by the command-line work.
#include <cstdlib>

#include "server/console/run_mode.h"
#include "support/console_sink.h"

int main() {
  using namespace tallyloom;
  const auto run_mode = server::ParseRunMode(std::getenv(server::kRunModeVariable));
  if (!run_mode) {
    ProcessConsole().Err(server::UnknownRunModeMessage(std::getenv(server::kRunModeVariable)));
    return 2;
  }
  return 0;
}
