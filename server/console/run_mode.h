// The HTTP layer's run mode, fixed from the LOOM_MODE environment variable at process start.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tallyloom::server {

// debug: every console text; release and test: no debug lines (they behave alike).
enum class RunMode { kDebug, kRelease, kTest };

inline constexpr const char* kRunModeVariable = "LOOM_MODE";

// nullptr or "" -> debug; "debug", "release", "test" exactly (case matters, nothing trimmed);
// anything else -> nullopt, which must stop the process with exit status 2.
std::optional<RunMode> ParseRunMode(const char* value);

// The one line written to standard error for an unknown value, newline included.
std::string UnknownRunModeMessage(std::string_view value);

// Set once by main before the command line is read; read by the service when it starts.
void SetProcessRunMode(RunMode mode);
RunMode ProcessRunMode();

}  // namespace tallyloom::server
