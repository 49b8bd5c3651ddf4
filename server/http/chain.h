// The handler chain: the steps a routed request passes through, and the two shared links,
// the access logger and the failure guard.
#pragma once

#include <boost/stacktrace/stacktrace.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/console/failure_report.h"
#include "server/console/run_mode.h"
#include "server/http/request_reader.h"
#include "support/clock.h"
#include "support/console_sink.h"
#include "support/result.h"

namespace tallyloom::server {

// A failure raised by a step: its message and the call stack where it was raised.
struct Failure {
  std::string message;
  boost::stacktrace::stacktrace trace;
};

class Context;
// A step handles the request and, when it is not the last one, passes it on with ctx.Next().
using Step = std::function<Status<Failure>(Context&)>;
using Chain = std::vector<Step>;

// The per-request state: the request, the answer as the steps leave it, and the position in
// the chain. The answer is sent by the router once the chain has returned.
class Context {
 public:
  Context(const RequestHead& request, std::string_view peer_ip, int initial_status,
          std::string& body_buffer, std::string& console_line_buffer,
          std::string& console_report_buffer, const Chain& chain)
      : head(request),
        client_ip(peer_ip),
        status(initial_status),
        body(body_buffer),
        console_line(console_line_buffer),
        console_report(console_report_buffer),
        chain_(chain) {}

  // Runs the next step (which runs the ones after it); Done when none is left.
  Status<Failure> Next();

  const RequestHead& head;
  const std::string_view client_ip;
  int status;
  std::string_view content_type;  // empty: no Content-Type
  std::string& body;
  // The line for standard output, written by the connection before it sends the answer, so
  // that a console that can't take it at once holds up this connection alone.
  std::string& console_line;
  // A failure report for standard error, written by the connection before console_line.
  std::string& console_report;

 private:
  const Chain& chain_;
  std::size_t next_ = 0;
};

// Makes the answer the failure answer: 500 with an empty body and no Content-Type.
void AnswerFailure(Context& ctx);

// Notes the time, runs the rest of the chain, then leaves the access-log line in
// ctx.console_line with the status the chain left and the time it took.
Step AccessLog(const Clock& clock, bool colour);

// Runs the rest of the chain and turns a failure of it (an error value or any exception) into
// a failure report for standard error, left in ctx.console_report, and a 500 answer with an
// empty body and no Content-Type. The failure goes no further: the connection stays usable.
Step FailureGuard(RunMode run_mode, const Clock& clock);

}  // namespace tallyloom::server
