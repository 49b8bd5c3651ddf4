// Replaces the global operator new of the binary it is linked into: every allocation still comes
// from malloc, as the library's own operator new does, so the library's operator delete frees it.
#include "tests/testing/failing_allocation.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace tallyloom::test {
namespace {

std::atomic<std::size_t> armed_bytes{0};  // 0: nothing fails
std::atomic<pthread_t> arming_thread{};
std::atomic<bool> failed{false};

bool ShouldFail(std::size_t size) {
  std::size_t armed = armed_bytes.load(std::memory_order_acquire);
  if (armed == 0 || size < armed) return false;
  if (pthread_equal(pthread_self(), arming_thread.load(std::memory_order_relaxed))) return false;
  if (!armed_bytes.compare_exchange_strong(armed, 0)) return false;  // another thread's failed
  failed = true;
  return true;
}

}  // namespace

void FailNextAllocationElsewhere(std::size_t bytes) {
  failed = false;
  arming_thread.store(pthread_self(), std::memory_order_relaxed);
  armed_bytes.store(bytes, std::memory_order_release);
}

bool ArmedAllocationFailed() { return failed; }

}  // namespace tallyloom::test

void* operator new(std::size_t size) {
  if (tallyloom::test::ShouldFail(size)) throw std::bad_alloc();
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

// Freed the way it was taken, so that a sanitizer's runtime sees malloc and free matched.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
