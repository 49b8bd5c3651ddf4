// What connections cost in memory, and when they give it back. A node keeps every peer that goes
// quiet for as long as the peer likes, so bytes per idle connection decide how many peers it
// holds; and a peer may send one request of a megabyte, or a thousand connections at once, and
// then wait. The rules here keep both bounded:
//  - an idle connection holds no request state: between requests its buffers and request
//    reader go to its io thread's pool, which the next connection with bytes to read takes them
//    from, so requests allocate nothing;
//  - a buffer grown past kLargeBuffer by one request is given back as soon as the request's
//    answer no longer needs it, whatever the peer does next;
//  - when an io thread's sessions fall back below the pool's size after there were more, the
//    memory the others left is given back to the system (glibc keeps what a thread frees).
// The measurements behind each rule: docs/PERFORMANCE.md ("Memory").
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <memory>
#include <vector>

#include "server/http/request_reader.h"
#include "server/http/response.h"

namespace tallyloom::server {

// A buffer larger than this is given back once the request or answer that grew it is done.
inline constexpr std::size_t kLargeBuffer = std::size_t{64} * 1024;
// Reads start this small, so that a short request costs little.
inline constexpr std::size_t kMinRead = 4096;
// The buffer a connection keeps for the first bytes of its next request while it has none of the
// others: reading them there, rather than waiting for readiness, saves a system call per request.
inline constexpr std::size_t kFirstReadBytes = 256;

// What a connection holds only while it has a request in hand.
struct RequestState {
  boost::beast::flat_buffer input;
  RequestReader reader;
  ResponseBuffers response;

  // Nothing of a request has arrived: the state can serve another connection.
  bool Idle() const { return input.size() == 0 && reader.Idle(); }
};

// Once a head is read: gives back the input buffer it grew past kLargeBuffer (its header waited
// whole there), so that a body that is slow to come, or never comes, waits with only the bytes
// that are pending and the reader's one copy of the head.
void ReleaseAfterHead(RequestState& state);
// The same once the whole request is read (a head and its request may end in one read), before
// the request is routed. Returns whether the request was that large (its input, or the reader's
// copy of its head), for the two below.
bool ReleaseAfterRequest(RequestState& state);
// Once the answer and its console texts are made, before they wait for the console or the peer:
// the head's large buffers, all but the one that holds the target when the answer still refers
// to it (a redirect).
void ReleaseAfterRouting(RequestState& state, bool large_request);
// After the answer has been sent: the target too, and every answer buffer past kLargeBuffer.
void ReleaseAfterAnswer(RequestState& state, bool large_request);

// The memory the connections of one io thread share. They all run on that thread, so nothing
// here takes a lock.
class ConnectionMemory {
 public:
  // Request states kept for the next connections; more sessions than this at once are many
  // enough to be worth giving memory back after.
  static constexpr std::size_t kMaxKept = 64;

  // A kept request state, or a new one.
  std::unique_ptr<RequestState> Take();
  // Between requests: trims the state's buffers to what an ordinary request needs and keeps it
  // for the next connection (or frees it when enough are kept); state is null afterwards. A
  // state that holds part of a request is never handed to another connection.
  void GiveBack(std::unique_ptr<RequestState>& state);
  std::size_t kept() const { return kept_.size(); }

  void SessionOpened();
  // True when the open sessions have just fallen back below kMaxKept after there were more: the
  // moment to call ReleaseFreedMemory, once the closing session's own memory is freed. Sessions
  // that come and go a few at a time never make that many, so they never pay for a release.
  bool SessionClosed();
  std::size_t open_sessions() const { return open_; }
  // How many of an io thread's sessions may wait between requests inside their coroutine: that
  // saves starting one for each request, but keeps the coroutine's frames while the peer is quiet.
  // With more sessions open the thread is crowded, and each waits without them.
  static constexpr std::size_t kCoroutineWaits = 256;
  bool Crowded() const { return open_ > kCoroutineWaits; }

  // Gives back what the thread keeps of closed connections: the kept states, the free top of
  // the thread's arena, and the free pages of every arena.
  void ReleaseFreedMemory();

 private:
  std::vector<std::unique_ptr<RequestState>> kept_;
  std::size_t open_ = 0;
  std::size_t peak_ = 0;
};

// Makes every allocation from a fixed size up a mapping of its own, returned to the system when
// it is freed. glibc otherwise raises that size each time such a block is freed, up to 32 MiB, so
// that the buffers of the next large requests come from the heap, whose free pages it keeps.
// Call once, before serving.
void MapLargeBlocksOnTheirOwn();

}  // namespace tallyloom::server
