// Readiness: tells the service manager that started the node that it serves.
#pragma once

namespace tallyloom::server {

// Sends READY=1 to the service manager's notification socket when the process was started with
// one (NOTIFY_SOCKET set, as systemd does for a unit of Type=notify); does nothing otherwise.
// Call it once the listener accepts connections, so that `systemctl start` returns only then and
// fails for a node whose port can't be opened. A failed send is ignored: the node serves either
// way, and the manager then reports the start as timed out.
void TellServiceManagerReady();

}  // namespace tallyloom::server
