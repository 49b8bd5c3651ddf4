// The report of a connection that ended by a failure.
#include "server/http/connection/session_shared.h"

#include "server/console/service_lines.h"
#include "support/exception_text.h"
#include "support/time_format.h"

namespace tallyloom::server {

void ReportSessionFailure(const SessionShared& shared, const std::exception_ptr& failure) {
  if (!failure) return;
  std::string line = ConnectionFailureLine(ToLocalTime(shared.clock->Now()),
                                           ExceptionText(failure, "unknown failure"));
  (void)shared.console->ErrWithoutBlocking(line);  // nobody waits for it
}

}  // namespace tallyloom::server
