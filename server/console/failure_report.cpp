// Failure report layout.
#include "server/console/failure_report.h"

#include "support/time_format.h"

namespace tallyloom::server {

// Joins the parts of a report into one string in fixed order, red from before the first stamp
// until after the trace. Both stamps come from the same now_local, and request_head is ignored
// outside the debug mode.
std::string FailureReport(RunMode mode, const std::tm& now_local, std::string_view request_head,
                          std::string_view message, std::string_view stack_trace) {
  std::string report = "\n\n\x1b[31m";
  AppendLoggerStamp(report, now_local);
  report += " [Recovery] ";
  AppendAccessStamp(report, now_local);
  report += " panic recovered:\n";
  if (ReportShowsRequestHead(mode)) {
    report += request_head;
    report += '\n';
  }
  report += message;
  report += '\n';
  report += stack_trace;
  report += "\x1b[0m\n";
  return report;
}

}  // namespace tallyloom::server
