// RequestState: what a connection holds only while it has a request in hand, pooled per io
// thread in between (server/http/connection/connection_memory.h).
#pragma once

#include <boost/beast/core/flat_buffer.hpp>

#include "server/http/request_reader.h"
#include "server/http/response.h"

namespace tallyloom::server {

struct RequestState {
  boost::beast::flat_buffer input;
  RequestReader reader;
  ResponseBuffers response;

  // Nothing of a request has arrived: the state can serve another connection.
  bool Idle() const { return input.size() == 0 && reader.Idle(); }
};

}  // namespace tallyloom::server
