// Readiness through libsystemd's notification call.
#include "server/readiness.h"

#include <systemd/sd-daemon.h>

namespace tallyloom::server {

void TellServiceManagerReady() {
  // sd_notify returns at once when NOTIFY_SOCKET is unset. The variable stays set
  // (unset_environment 0): the io threads are running, and unsetenv beside them would race with
  // any getenv of theirs.
  (void)sd_notify(/*unset_environment=*/0, "READY=1");
}

}  // namespace tallyloom::server
