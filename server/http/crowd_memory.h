// Giving the memory of a crowd of connections back to the system once the crowd has left an io
// thread. glibc keeps what a thread frees in that thread's own arena: malloc_trim gives back the
// free pages inside every arena, but the free top of a thread's arena only when a large chunk is
// freed there. After 10,000 idle connections closed, up to 6 MiB per io thread stayed resident
// that way.
#pragma once

#include <cstddef>

#include "server/http/idle_buffers.h"

namespace tallyloom::server {

// The sessions open on one io thread. Each io_context runs on exactly one thread, so this takes
// no lock.
class ThreadSessions {
 public:
  // More sessions at once than the idle pool keeps buffers for: worth giving memory back after.
  static constexpr int kCrowd = static_cast<int>(IdleBufferPool::kMaxKept);

  static ThreadSessions& ForThisThread();

  void Opened();
  // True when this was the thread's last session and a crowd had been open since the last time
  // this said so: the moment to call ReleaseFreedMemory, once the session's own memory is freed.
  // Peers that come and go one at a time never make a crowd, so they never pay for a release.
  bool Closed();
  int open() const { return open_; }

 private:
  int open_ = 0;
  int peak_ = 0;
};

// Makes every allocation from a fixed size up a mapping of its own, returned to the system when
// it is freed. glibc otherwise raises that size each time such a block is freed, up to 32 MiB, so
// that the buffers of the next large requests (a 1 MiB target escaped four times into its log
// line) come from the heap, whose free pages it keeps. Call once, before serving.
void MapLargeBlocksOnTheirOwn();

// Gives back what the calling thread keeps of closed connections: the idle pool's buffers, the
// free top of the thread's arena, and the free pages of every arena.
void ReleaseFreedMemory(IdleBufferPool& pool);

}  // namespace tallyloom::server
