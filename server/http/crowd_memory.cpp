// Giving a crowd's memory back once it has left an io thread.
#include "server/http/crowd_memory.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>

namespace tallyloom::server {
namespace {

// glibc trims the top of a thread's arena when a freed chunk, merged with its free neighbours,
// reaches 64 KiB. Smaller than the 128 KiB from which malloc maps a chunk of its own, so this
// one comes from the arena.
constexpr std::size_t kTrimmingChunk = std::size_t{96} * 1024;

// Above the largest ordinary buffer of a connection (its 64 KiB read buffer and answer piece).
constexpr int kMappedFrom = 128 * 1024;

}  // namespace

void MapLargeBlocksOnTheirOwn() { (void)mallopt(M_MMAP_THRESHOLD, kMappedFrom); }

ThreadSessions& ThreadSessions::ForThisThread() {
  thread_local ThreadSessions sessions;
  return sessions;
}

void ThreadSessions::Opened() {
  ++open_;
  peak_ = std::max(peak_, open_);
}

bool ThreadSessions::Closed() {
  // Sessions still open when serving stops end on the thread that tears the io threads down,
  // which opened none.
  if (open_ > 0) --open_;
  if (open_ > 0) return false;
  const bool after_crowd = peak_ > kCrowd;
  peak_ = 0;
  return after_crowd;
}

void ReleaseFreedMemory(IdleBufferPool& pool) {
  pool.Clear();
  // Taken only to be freed: through a volatile pointer, so that the compiler keeps the pair.
  void* volatile chunk = std::malloc(kTrimmingChunk);
  std::free(chunk);
  malloc_trim(0);
}

}  // namespace tallyloom::server
