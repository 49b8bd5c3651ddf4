// Asks the allocator in use for its count of live bytes.
#include "tests/testing/heap_bytes.h"

#include <malloc.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' runtimes replace malloc and keep their own count (freed blocks waiting in
// quarantine not included).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace tallyloom::test {

std::int64_t HeapBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  // Every arena's chunks in use, headers included, and the blocks mapped on their own. Chunks
  // a thread keeps in its cache for reuse count as in use: a few kilobytes per thread.
  const struct mallinfo2 info = mallinfo2();
  return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
#endif
}

}  // namespace tallyloom::test
