// Run-mode parsing and the process-wide run mode.
#include "server/console/run_mode.h"

#include <atomic>
#include <cstring>

namespace tallyloom::server {
namespace {
// Turns the text of a mode setting into a RunMode and keeps one mode for the whole process in an
// atomic, which reads as debug until SetProcessRunMode stores another.
std::atomic<RunMode> process_run_mode{RunMode::kDebug};
}  // namespace

std::optional<RunMode> ParseRunMode(const char* value) {
  if (value == nullptr || value[0] == '\0') return RunMode::kDebug;
  const std::string_view text(value);
  if (text == "debug") return RunMode::kDebug;
  if (text == "release") return RunMode::kRelease;
  if (text == "test") return RunMode::kTest;
  return std::nullopt;
}

std::string UnknownRunModeMessage(std::string_view value) {
  std::string line = "LOOM mode unknown: ";
  line += value;
  line += '\n';
  return line;
}

// Relaxed order is enough because the mode is a lone value that publishes no other data.
void SetProcessRunMode(RunMode mode) { process_run_mode.store(mode, std::memory_order_relaxed); }

RunMode ProcessRunMode() { return process_run_mode.load(std::memory_order_relaxed); }

}  // namespace tallyloom::server
