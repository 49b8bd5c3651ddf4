// What connections cost in memory, and when they give it back. A node keeps every peer that goes
// quiet for as long as the peer likes, so bytes per idle connection decide how many peers it
// holds; and a peer may send one request of a megabyte, or a thousand connections at once, and
// then wait. The rules here keep both bounded:
//  - an idle connection holds no request state: between requests its buffers and request
//    reader go to its io thread's pool, which the next connection with bytes to read takes them
//    from, so requests allocate nothing;
//  - a buffer grown past kLargeBuffer by one request is given back as soon as the request's
//    answer no longer needs it, whatever the peer does next;
//  - when an io thread's sessions fall back below kGiveBackBelow after there were more, the
//    memory the others left is given back to the system (glibc keeps what a thread frees).
// Every size these rules use is here, each with its reason and the section of
// docs/PERFORMANCE.md that holds its measurement.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

namespace tallyloom::server {

// Reads start this small, so that a short request costs little ("A large request").
inline constexpr std::size_t kMinRead = 4096;
// A connection keeps this buffer for the first bytes of its next request while it has nothing
// else: reading there, not waiting for readiness, saves a system call a request ("The first read").
inline constexpr std::size_t kFirstReadBytes = 256;
// A buffer larger than this is given back once the request or answer that grew it is done
// ("A large request").
inline constexpr std::size_t kLargeBuffer = std::size_t{64} * 1024;
// An answer's buffers are reserved at this size on a connection's first answer, more than every
// ordinary answer of this service needs, so that a request allocates nothing ("GET /nope").
inline constexpr std::size_t kAnswerReserved = 2048;
// A longer answer (a redirect of a long target) is sent in pieces of about this size, so that a
// peer slow to read it holds this much and not the whole answer ("A large request").
inline constexpr std::size_t kAnswerPiece = std::size_t{64} * 1024;
// What a pooled request state keeps of the head's buffers and of the answer's: an ordinary
// request's, with room to spare ("10,000 idle keep-alive connections").
inline constexpr std::size_t kKeptHeadBytes = 4096;
inline constexpr std::size_t kKeptAnswerBytes = 4 * kAnswerReserved;
// After the last answer, at most this much is read and dropped while the peer closes, in reads of
// kMinRead: a peer that goes on sending cannot hold the connection for long ("A large request").
inline constexpr std::size_t kLingerBytes = std::size_t{1} << 20;
// glibc trims the top of a thread's arena when a freed chunk, merged with its free neighbours,
// reaches 64 KiB; a chunk this size, below kMappedFrom so that it comes from the arena, is
// allocated and freed to make it do so ("Memory after connections close").
inline constexpr std::size_t kTrimmingChunk = std::size_t{96} * 1024;
// Allocations from this size up are mappings of their own, above the largest ordinary buffer of
// a connection (its read buffer and answer piece) ("A large request").
inline constexpr std::size_t kMappedFrom = std::size_t{128} * 1024;

struct RequestState;  // server/http/connection/request_state.h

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
  // Request states kept for the next connections: the sessions that come and go a few at a time
  // always find one ("10,000 idle keep-alive connections"). Once more were in use at once, as
  // many are kept as were, so that a thread with thousands of requests in hand at a time makes
  // none afresh, until the memory is given back (ReleaseFreedMemory) ("Thousands of connections
  // on one io thread").
  static constexpr std::size_t kPoolSize = 8;
  // More sessions than this at once are many enough to be worth giving memory back after, once
  // they fall back below it ("Memory after connections close").
  static constexpr std::size_t kGiveBackBelow = 64;

  ConnectionMemory();
  ~ConnectionMemory();
  ConnectionMemory(const ConnectionMemory&) = delete;
  ConnectionMemory& operator=(const ConnectionMemory&) = delete;

  // A kept request state, or a new one; it counts as in use until it comes back (GiveBack) or is
  // destroyed.
  std::unique_ptr<RequestState> Take();
  // Between requests: trims the state's buffers to what an ordinary request needs and keeps it
  // for the next connection (or frees it when kPoolSize are kept); state is null afterwards. A
  // state that holds part of a request is never handed to another connection.
  void GiveBack(std::unique_ptr<RequestState>& state);
  std::size_t kept() const { return kept_.size(); }
  std::size_t in_use() const { return in_use_; }
  // A taken state that is destroyed instead of given back.
  void Forget() { --in_use_; }

  void SessionOpened();
  // True when the open sessions have just fallen back below kGiveBackBelow after there were more:
  // the moment to call ReleaseFreedMemory, once the closing session's own memory is freed.
  // Sessions that come and go a few at a time never make that many, so they never pay for a
  // release.
  bool SessionClosed();
  // How many of an io thread's sessions may wait between requests inside their coroutine: that
  // saves starting one for each request, but keeps the coroutine's frames while the peer is quiet.
  // With more sessions open the thread is crowded, and each waits without them ("10,000 idle
  // keep-alive connections"; the bench/ab.py command that measures both ways again is at
  // WaitForRequest in session.cpp, bench/soak the memory).
  static constexpr std::size_t kMostWaitingInCoroutine = 256;
  bool Crowded() const { return open_ > kMostWaitingInCoroutine; }

  // Gives back what the thread keeps of closed connections: the kept states and, where glibc's
  // allocator is in use, the free top of the thread's arena and the free pages of every arena.
  void ReleaseFreedMemory();

 private:
  std::size_t MostKept() const { return std::max(kPoolSize, most_in_use_); }

  std::vector<std::unique_ptr<RequestState>> kept_;
  std::size_t in_use_ = 0;
  std::size_t most_in_use_ = 0;  // since the memory was last given back
  std::size_t open_ = 0;
  std::size_t peak_ = 0;
};

// Whether malloc is glibc's own, the heap that ReleaseFreedMemory trims and the function below
// tunes. A sanitizer's runtime (ASan, TSan, ...) or another allocator linked in or preloaded
// replaces it, and glibc's heap then lies unused: malloc_trim can crash there.
bool GlibcAllocatorInUse();

// Makes every allocation from kMappedFrom up a mapping of its own, returned to the system when
// it is freed. glibc otherwise raises that size each time such a block is freed, up to 32 MiB, so
// that the buffers of the next large requests come from the heap, whose free pages it keeps.
// Call once, before serving; nothing where glibc's allocator is not in use.
void MapLargeBlocksOnTheirOwn();

}  // namespace tallyloom::server
