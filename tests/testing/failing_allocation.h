// A test binary linked with failing_allocation.cpp can make one allocation fail where nothing
// else can reach: inside an io thread's step, on a thread the test does not run.
#pragma once

#include <cstddef>

namespace tallyloom::test {

// The next allocation of at least `bytes` made on any thread but the caller's throws
// std::bad_alloc; later ones succeed again.
void FailNextAllocationElsewhere(std::size_t bytes);
// Whether that allocation has been made (and failed) since.
bool ArmedAllocationFailed();

}  // namespace tallyloom::test
