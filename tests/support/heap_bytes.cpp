// Replaces the global operator new and delete with ones that count live bytes.
#include "tests/support/heap_bytes.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// Routes the replaced forms of operator new through Allocate and those of operator delete through
// Free, which add and subtract the requested size in one atomic counter that HeapBytes reads. The
// size travels with the block, in a header just before it, so Free needs nothing but the pointer.
// Memory taken straight from malloc isn't counted.
std::atomic<std::int64_t> live_bytes{0};

// Each block starts with its size, in a header as wide as the block's alignment.
void* Allocate(std::size_t size, std::size_t alignment) {
  // The header is a multiple of the alignment, so the block behind it is aligned as well as base
  // is. Two size_t values are stored at its end.
  const std::size_t header =
      alignment < alignof(std::max_align_t) ? alignof(std::max_align_t) : alignment;
  // Rounds up to a multiple of the alignment, as aligned_alloc expects. With size 100 and
  // alignment 16 the header is 16 and the total (16 + 100 + 15) / 16 * 16 = 128.
  const std::size_t total = (header + size + alignment - 1) / alignment * alignment;
  void* base = std::aligned_alloc(alignment < sizeof(void*) ? sizeof(void*) : alignment, total);
  if (base == nullptr) return nullptr;
  char* block = static_cast<char*>(base) + header;
  reinterpret_cast<std::size_t*>(block)[-1] = size;
  reinterpret_cast<std::size_t*>(block)[-2] = header;
  // Counts the 100 bytes asked for, not the 128 allocated. Relaxed order is enough because the
  // counter guards no other memory.
  live_bytes.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed);
  return block;
}

void Free(void* block) noexcept {
  if (block == nullptr) return;
  // Both values must be read before the memory is released. The header width leads back to the
  // pointer that aligned_alloc returned, the one std::free needs.
  const std::size_t size = static_cast<std::size_t*>(block)[-1];
  const std::size_t header = static_cast<std::size_t*>(block)[-2];
  live_bytes.fetch_sub(static_cast<std::int64_t>(size), std::memory_order_relaxed);
  std::free(static_cast<char*>(block) - header);
}

void* AllocateOrThrow(std::size_t size, std::size_t alignment) {
  void* block = Allocate(size, alignment);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

constexpr std::size_t kPlain = alignof(std::max_align_t);

}  // namespace

namespace tallyloom::test {

std::int64_t HeapBytes() { return live_bytes.load(std::memory_order_relaxed); }

}  // namespace tallyloom::test

void* operator new(std::size_t size) { return AllocateOrThrow(size, kPlain); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size, kPlain); }
// The nothrow forms call Allocate directly, so a failure comes back as null.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size, kPlain);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size, kPlain);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return AllocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return AllocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return Allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return Allocate(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* block) noexcept { Free(block); }
void operator delete[](void* block) noexcept { Free(block); }
// The sized and aligned forms can ignore their extra arguments, since the header holds what Free
// needs.
void operator delete(void* block, std::size_t) noexcept { Free(block); }
void operator delete[](void* block, std::size_t) noexcept { Free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { Free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Free(block); }
void operator delete(void* block, std::align_val_t) noexcept { Free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { Free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { Free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { Free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { Free(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  Free(block);
}
