// The failure report written to standard error when the failure guard catches a failure.
#pragma once

#include <boost/stacktrace/stacktrace.hpp>
#include <mutex>
#include <ctime>
#include <string>
#include <string_view>

#include "server/console/run_mode.h"
#include "support/console_sink.h"

namespace tallyloom::server {

// What the dump of a request head needs. raw_head is the request line and header fields exactly
// as received (each line ending in CR LF, the empty line included); it has already passed the
// request reader, so it is well formed.
struct RequestHeadView {
  std::string_view raw_head;
  bool close = false;    // the request asked for the connection to be closed
  bool chunked = false;  // Transfer-Encoding: chunked
};

// The request head as the report shows it: request line, Host, Transfer-Encoding, Connection:
// close, the other fields sorted by name with canonical capitalisation, an empty line; CR LF
// line ends; Authorization, Proxy-Authorization and Cookie values shown as "*".
std::string DumpRequestHead(const RequestHeadView& head);

// "file:line (0xaddr)\n" per frame, plus "\tfunction: source line\n" when the source file can be
// read at that path on this host ("???" for a line past its end).
std::string FormatStackTrace(const boost::stacktrace::stacktrace& trace);

// The whole report, in the debug form (with request head) or the release/test form.
std::string FailureReport(RunMode mode, const std::tm& now_local, std::string_view request_head,
                          std::string_view message, std::string_view stack_trace);

// Writes reports one at a time: concurrent failures never interleave on standard error.
class FailureReporter {
 public:
  explicit FailureReporter(ConsoleSink& sink) : sink_(sink) {}
  void Write(std::string_view report);

 private:
  ConsoleSink& sink_;
  std::mutex mutex_;
};

}  // namespace tallyloom::server
