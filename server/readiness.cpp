// Readiness and the handed-over listener, through libsystemd.
#include "server/readiness.h"

#include <systemd/sd-daemon.h>

#include <string>

#include "server/console/service_lines.h"
#include "support/digits.h"

namespace tallyloom::server {

void TellServiceManagerReady() {
  // sd_notify returns at once when NOTIFY_SOCKET is unset. The variable stays set
  // (unset_environment 0): the io threads are running, and unsetenv beside them would race with
  // any getenv of theirs.
  (void)sd_notify(/*unset_environment=*/0, "READY=1");
}

std::optional<Result<int>> ListenerFromServiceManager() {
  // The variables stay set, as NOTIFY_SOCKET does: the console's thread may be reading the
  // environment (the time zone) already, and the node starts no process that could inherit them.
  const int count = sd_listen_fds(/*unset_environment=*/0);
  if (count == 0) return std::nullopt;
  if (count < 0) return Result<int>(Error{SystemCallErrorText("sd_listen_fds", -count)});
  if (count != 1) {
    std::string text = "the service manager passed ";
    AppendDigits(text, count);
    text += " sockets, not one";
    return Result<int>(Error{std::move(text)});
  }
  return Result<int>(SD_LISTEN_FDS_START);
}

}  // namespace tallyloom::server
