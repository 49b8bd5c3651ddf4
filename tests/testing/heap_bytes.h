// The bytes this process holds on its heap, as its allocator counts them: whatever asked for
// them, operator new or the aligned allocations in which Asio keeps coroutine frames and pending
// operations. Tells how much memory a connection keeps, under glibc's allocator and under a
// sanitizer's alike (whose resident-set figures say nothing). Counts every thread of the
// process: a test that reads it runs in a binary of its own.
#pragma once

#include <cstdint>

namespace tallyloom::test {

std::int64_t HeapBytes();

}  // namespace tallyloom::test
