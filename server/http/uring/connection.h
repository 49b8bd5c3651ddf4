// Connection: what the io_uring core holds of one peer: its protocol, its descriptor and which
// of the kernel's operations still refer to it. Between requests that is all: the request state
// is in the io thread's pool and no buffer waits for the peer's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/http/connection/connection_protocol.h"

namespace tallyloom::server::uring {

struct Connection {
  // What a completion of the connection's is for (see Tag).
  enum Operation : unsigned {
    kReceive = 1,
    kSend = 2,
    kLingerTimer = 3,
    kLineWrite = 4,
    kResetWatch = 5,
  };

  Connection(int socket, std::string peer) : protocol(std::move(peer)), fd(socket) {}

  // No operation of the kernel's still refers to it.
  bool Unreferenced() const {
    return !receiving && !watching && !sending && !timing && !waiting_for_console && !line_in_ring;
  }

  ConnectionProtocol protocol;
  std::string_view outgoing;  // what the send in flight sends, from `sent` on
  std::size_t sent = 0;
  int fd;
  std::uint32_t index = 0;  // in the io thread's list of connections
  bool closed = false;      // the core is done with it: it goes once Unreferenced
  bool receiving = false;   // a receive is armed
  bool cancelling = false;  // and asked to end
  bool watching = false;    // the poll for a reset is armed (see IoLoop::Receive)
  bool reset_seen = false;  // it has fired: one receive at a time from then on
  bool sending = false;
  bool timing = false;               // the linger timer runs
  bool waiting_for_console = false;  // the console will post back (room, or a text written)
  // The access-log line is written by the ring, the answer's send linked after it: the send
  // names the descriptor only when it starts, so the descriptor stays open until then.
  bool line_in_ring = false;
};

}  // namespace tallyloom::server::uring
