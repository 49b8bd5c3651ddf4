// RequestState: what a connection holds only while it has a request in hand, pooled per io
// thread in between (server/http/connection/connection_memory.h).
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <memory>

#include "server/http/connection/peer_address.h"
#include "server/http/request_reader.h"
#include "server/http/response.h"
#include "support/console_room.h"
#include "support/console_sink.h"

namespace tallyloom::server {

class ConnectionMemory;  // server/http/connection/connection_memory.h

struct RequestState {
  RequestState() = default;
  ~RequestState();  // counted out of the pool it was taken from, if it is out (see Take)
  RequestState(const RequestState&) = delete;
  RequestState& operator=(const RequestState&) = delete;

  boost::beast::flat_buffer input;
  RequestReader reader;
  ResponseBuffers response;
  // How far the connection is with this request (ConnectionProtocol); reset by each Begin.
  // The console's room for the line, from before the line is built until it is handed over (in
  // a ring's hands: until the ring's write has ended).
  ConsoleRoom room;
  // While the request waits for room: where the console puts it, on its own thread. Shared, so
  // that room given to a connection that has ended goes back.
  std::shared_ptr<ConsoleRoom> room_given;
  std::shared_ptr<QueuedLine> waiting_text;  // a report or line the console has yet to write
  std::size_t room_wanted = 0;               // the room waited for: the line's bound
  std::string_view sending;                  // what the send under way has still to send
  std::size_t discarded = 0;                 // bytes dropped while lingering
  bool head_read = false;                    // see ReleaseAfterHead
  bool large = false;                        // see ReleaseAfterRequest
  bool keep_alive = true;
  ConnectionMemory* taken_from = nullptr;  // while it is out of a pool
  std::string peer_text;                   // the access log's name of peer_text_of
  PeerAddress peer_text_of;

  // Nothing of a request has arrived: the state can serve another connection.
  bool Idle() const { return input.size() == 0 && reader.Idle(); }
};

}  // namespace tallyloom::server
