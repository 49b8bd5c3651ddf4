// Connection: what the io_uring core holds of one peer: its protocol, its descriptor and which
// of the kernel's operations still refer to it. Between requests that is all: the request state
// is in the io thread's pool and no buffer waits for the peer's bytes.
#pragma once

#include <cstddef>
#include <cstdint>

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

  Connection(int socket, const PeerAddress& peer) : protocol(peer), fd(socket) {}

  // An operation queued or in flight names the descriptor: it may not be closed yet.
  bool DescriptorNamed() const {
    return receiving || watching || sending || timing || line_in_ring;
  }
  // No operation of the kernel's still refers to it.
  bool Unreferenced() const {
    return !receiving && !watching && !sending && !timing && !waiting_for_console && !line_in_ring;
  }

  // An idle connection is this alone: the fields are packed to keep it small.
  ConnectionProtocol protocol;
  int fd;
  std::uint32_t index = 0;      // in the io thread's list of connections
  bool closed : 1 = false;      // the core is done with it: it goes once Unreferenced
  bool receiving : 1 = false;   // a receive is armed
  bool cancelling : 1 = false;  // and asked to end
  bool watching : 1 = false;    // the poll for a reset is armed (see IoLoop::Receive)
  bool reset_seen : 1 = false;  // it has fired: one receive at a time from then on
  bool sending : 1 = false;
  bool timing : 1 = false;               // the linger timer runs
  bool waiting_for_console : 1 = false;  // the console will post back (room, or a text written)
  // The access-log line is written by the ring, the answer's send linked after it: the send
  // names the descriptor only when it starts, so the descriptor stays open until then.
  bool line_in_ring : 1 = false;
};

}  // namespace tallyloom::server::uring
