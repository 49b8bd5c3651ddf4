// Placeholder bodies: replaced by the console work.
#include "server/console/failure_report.h"

namespace tallyloom::server {

std::string DumpRequestHead(const RequestHeadView& head) { return std::string(head.raw_head); }
std::string FormatStackTrace(const boost::stacktrace::stacktrace&) { return ""; }
std::string FailureReport(RunMode, const std::tm&, std::string_view, std::string_view message,
                          std::string_view) {
  return "\n\n[Recovery] " + std::string(message) + "\n";
}
void FailureReporter::Write(std::string_view report) {
  std::lock_guard lock(mutex_);
  sink_.Err(report);
}

}  // namespace tallyloom::server
