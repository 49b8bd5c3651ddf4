// The report of a connection that ended by a failure.
#include "server/http/session_shared.h"

#include "support/time_format.h"

namespace tallyloom::server {

void ReportSessionFailure(const SessionShared& shared, const std::exception_ptr& failure) {
  if (!failure) return;
  std::string line;
  AppendLoggerStamp(line, ToLocalTime(shared.clock->Now()));
  line += " http: connection ended by a failure: ";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    line += e.what();
  } catch (...) {
    line += "unknown failure";
  }
  line += '\n';
  (void)shared.console->ErrWithoutBlocking(line);  // nobody waits for it
}

}  // namespace tallyloom::server
