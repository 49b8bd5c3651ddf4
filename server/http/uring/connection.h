// Connection: what the io_uring core holds of one peer. Between requests that is this alone:
// the request state is in the io thread's pool and no buffer waits for the peer's bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "server/http/connection/connection_memory.h"
#include "server/http/connection/request_state.h"

namespace tallyloom::server::uring {

struct Connection {
  enum class Step : unsigned char {
    kReading,           // reading a request, or waiting for one
    kSendingContinue,   // the interim 100 Continue is on its way
    kWaitingForRoom,    // the request waits for the console's room for its line
    kWaitingForReport,  // the answer waits for the console to take its failure report
    kWaitingForLine,    // the answer waits for the console to take its line
    kSendingAnswer,
    kSendingRefusal,
    kLingering,  // our side shut down; dropping what the peer still sends before closing
    kClosed,     // the descriptor is closed; the object waits for its operations to end
  };
  // What a completion of the connection's is for (see Tag).
  enum Operation : unsigned {
    kReceive = 1,
    kSend = 2,
    kLingerTimer = 3,
    kLineWrite = 4,
    kResetWatch = 5,
  };

  Connection(int socket, std::string peer) : fd(socket), client_ip(std::move(peer)) {}

  // No operation of the kernel's still refers to it.
  bool Unreferenced() const {
    return !receiving && !watching && !sending && !timing && !waiting_for_console && !line_in_ring;
  }

  int fd;
  const std::string client_ip;
  std::unique_ptr<RequestState> request;  // null while no byte of a request is in
  std::string_view outgoing;              // what the send in flight sends, from `sent` on
  std::size_t sent = 0;
  std::size_t discarded = 0;     // bytes dropped while lingering
  std::size_t console_room = 0;  // what the console reserved for this answer's line
  std::size_t index = 0;         // in the io thread's list of connections
  Step step = Step::kReading;
  bool receiving = false;   // a receive is armed
  bool cancelling = false;  // and asked to end
  bool watching = false;    // the poll for a reset is armed (see Receive)
  bool reset_seen = false;  // it has fired: one receive at a time from then on
  bool sending = false;
  bool timing = false;               // the linger timer runs
  bool waiting_for_console = false;  // the console will post back (room, or a text written)
  // The access-log line is written by the ring, the answer's send linked after it: the send
  // names the descriptor only when it starts, so the descriptor stays open until then.
  bool line_in_ring = false;
  bool input_ended = false;    // the peer closed its side or failed: nothing more comes
  bool head_read = false;      // the request's head is in (see ReleaseAfterHead)
  bool large_request = false;  // see ReleaseAfterRequest
  bool keep_alive = true;      // of the request being answered
};

}  // namespace tallyloom::server::uring
