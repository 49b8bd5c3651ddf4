// RequestState: what a connection holds only while it has a request in hand, pooled per io
// thread in between (server/http/connection/connection_memory.h).
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <memory>

#include "server/http/connection/peer_address.h"
#include "server/http/request_reader.h"
#include "server/http/response.h"
#include "support/console_sink.h"

namespace tallyloom::server {

// Room the console reserved for a request's line, given back once: with the line, or when the
// request ends without one (an exception included).
class ReservedRoom {
 public:
  ReservedRoom() = default;
  ~ReservedRoom() { GiveBack(); }
  ReservedRoom(const ReservedRoom&) = delete;
  ReservedRoom& operator=(const ReservedRoom&) = delete;
  void Hold(ConsoleSink& console, std::size_t bytes) {
    GiveBack();
    console_ = &console;
    bytes_ = bytes;
  }
  // For the line's hand-over, which gives it back itself.
  std::size_t Take() { return std::exchange(bytes_, 0); }
  void GiveBack() {
    if (bytes_ != 0) console_->GiveBackRoom(Take());
  }

 private:
  ConsoleSink* console_ = nullptr;
  std::size_t bytes_ = 0;
};

// A standard-output line in a ring's hands (ConsoleSink::ClaimOutForRing) until its write ends.
class RingLine {
 public:
  RingLine() = default;
  ~RingLine() { End(false); }
  RingLine(const RingLine&) = delete;
  RingLine& operator=(const RingLine&) = delete;
  void Hold(ConsoleSink& console, std::size_t bytes) {
    console_ = &console;
    bytes_ = bytes;
  }
  bool held() const { return bytes_ != 0; }
  // cut: the write took only a part of the line.
  void End(bool cut) {
    if (bytes_ != 0) console_->OutRingWriteEnded(std::exchange(bytes_, 0), cut);
  }

 private:
  ConsoleSink* console_ = nullptr;
  std::size_t bytes_ = 0;
};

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
  ReservedRoom room;
  RingLine ring_line;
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
