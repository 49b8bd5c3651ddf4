// Buffers that connections give back while they wait for their peer, kept per io thread for
// the next connection that has input, so idle connections cost little and busy ones allocate
// nothing.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <vector>

#include "server/http/response.h"

namespace tallyloom::server {

// What a connection needs only while it has a request in hand.
struct ConnectionBuffers {
  boost::beast::flat_buffer input;
  ResponseBuffers response;
};

// One per io thread (each io_context runs on exactly one thread), so it takes no lock.
class IdleBufferPool {
 public:
  // After a burst the pool keeps at most this many sets; the rest go back to the allocator.
  static constexpr std::size_t kMaxKept = 64;

  // The calling thread's pool.
  static IdleBufferPool& ForThisThread();

  // Moves the buffers out of `from` (leaving it without memory) into the pool, unless they hold
  // input still to be read or the pool is full, in which case their memory is freed.
  void GiveBack(ConnectionBuffers& from);
  // Fills `into`, which holds no memory, with a kept set if there is one.
  void Take(ConnectionBuffers& into);

  // Frees every kept set.
  void Clear();

  std::size_t kept() const { return kept_.size(); }

 private:
  std::vector<ConnectionBuffers> kept_;
};

}  // namespace tallyloom::server
