// The bytes this process holds through operator new, counted by replacing it. Linked into a test
// binary of its own, it tells how much memory a connection keeps, exactly and under every
// sanitizer (whose resident-set figures say nothing).
#pragma once

#include <cstdint>

namespace tallyloom::test {

std::int64_t HeapBytes();

}  // namespace tallyloom::test
