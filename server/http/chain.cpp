// The access logger and the failure guard.
#include "server/http/chain.h"

#include <exception>

#include "server/console/access_log.h"
#include "support/clock.h"

namespace tallyloom::server {

// Walks a request through its chain by nested calls. Next moves the position on before it runs a
// step, so that step's own call to Next reaches the one after it, and code behind that call runs
// once the later steps have returned. AccessLog relies on this to log the status they left, and
// FailureGuard to replace a failed answer.
Status<Failure> Context::Next() {
  if (next_ >= chain_.size()) return Done{};
  const Step& step = chain_[next_++];
  return step(*this);
}

void AnswerFailure(Context& ctx) {
  ctx.status = 500;
  ctx.content_type = {};
  ctx.body.clear();
}

// The step keeps a reference to clock, so clock must outlive every chain that holds the step.
Step AccessLog(const Clock& clock, bool colour) {
  return [&clock, colour](Context& ctx) -> Status<Failure> {
    const auto start = clock.Monotonic();
    // An exception passing through here would skip the log line, so FailureGuard has to come later
    // in the chain to turn it into a 500 first.
    Status<Failure> outcome = ctx.Next();
    const auto end = clock.Monotonic();
    const RequestHead& head = ctx.head;
    AccessLogEntry entry;
    entry.finished_stamp = CachedAccessStamp(clock.Now());
    entry.status = ctx.status;
    entry.latency = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start);
    entry.client_ip = ctx.client_ip;
    entry.method = head.method;
    entry.path = head.path;
    entry.has_query = head.parts.has_query;
    entry.query = head.parts.query;
    AppendAccessLogLine(ctx.console_line, entry, colour);
    return outcome;
  };
}

Step FailureGuard(RunMode run_mode, const Clock& clock) {
  return [run_mode, &clock](Context& ctx) -> Status<Failure> {
    Status<Failure> outcome = Done{};
    try {
      outcome = ctx.Next();
    } catch (const std::exception& e) {
      outcome = Failure{e.what(), boost::stacktrace::stacktrace()};
    } catch (...) {
      outcome = Failure{"unknown failure", boost::stacktrace::stacktrace()};
    }
    if (outcome.ok()) return outcome;
    const Failure& failure = outcome.error();
    const RequestHead& head = ctx.head;
    std::string request_head;
    if (ReportShowsRequestHead(run_mode)) {
      request_head = DumpRequestHead(RequestHeadView{head.raw, !head.keep_alive, head.chunked});
    }
    ctx.console_report = FailureReport(run_mode, ToLocalTime(clock.Now()), request_head,
                                       failure.message, FormatStackTrace(failure.trace));
    AnswerFailure(ctx);
    return Done{};
  };
}

}  // namespace tallyloom::server
