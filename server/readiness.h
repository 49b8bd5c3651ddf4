// Readiness and socket activation: what the node tells, and takes from, the service manager that
// started it.
#pragma once

#include <optional>

#include "support/result.h"

namespace tallyloom::server {

// Sends READY=1 to the service manager's notification socket when the process was started with
// one (NOTIFY_SOCKET set, as systemd does for a unit of Type=notify); does nothing otherwise.
// Call it once the listener accepts connections, so that `systemctl start` returns only then and
// fails for a node whose port can't be opened. A failed send is ignored: the node serves either
// way, and the manager then reports the start as timed out.
void TellServiceManagerReady();

// The listening socket that the service manager handed this process (LISTEN_FDS and LISTEN_PID,
// as systemd sets them for a service started through its socket unit): empty when none was
// handed over, else its descriptor, or why what was handed over can't be served (more than one
// descriptor, or malformed variables), as the text after "listen tcp :8088: ". Only the count is
// checked here; what the descriptor is, is the listener's to check.
std::optional<Result<int>> ListenerFromServiceManager();

}  // namespace tallyloom::server
