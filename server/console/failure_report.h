// The failure report written to standard error when the failure guard catches a failure.
#pragma once

#include <boost/stacktrace/stacktrace.hpp>
#include <ctime>
#include <string>
#include <string_view>

#include "server/console/request_head.h"
#include "server/console/run_mode.h"
#include "server/console/stack_trace.h"

namespace tallyloom::server {

// Whether a report in run mode shows the request head: in the debug form only.
inline bool ReportShowsRequestHead(RunMode mode) { return mode == RunMode::kDebug; }

// The whole report, in the debug form (with request head) or the release/test form:
// "\n\n\x1b[31mYYYY/MM/DD hh:mm:ss [Recovery] YYYY/MM/DD - hh:mm:ss panic recovered:\n" then,
// debug only, the request head and "\n"; then the message, "\n", the stack trace and
// "\x1b[0m\n". The colour codes are written whether or not standard error is a terminal.
std::string FailureReport(RunMode mode, const std::tm& now_local, std::string_view request_head,
                          std::string_view message, std::string_view stack_trace);

}  // namespace tallyloom::server
