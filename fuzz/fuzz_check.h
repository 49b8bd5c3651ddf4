// Checks inside fuzz targets: a broken invariant aborts, so libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace tallyloom::fuzz {

[[noreturn]] inline void CheckFailed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  std::abort();
}

}  // namespace tallyloom::fuzz

// Active in every build type: the fuzz preset is a Debug build, but NDEBUG must never hide a
// broken invariant.
#define FUZZ_CHECK(cond) \
  ((cond) ? static_cast<void>(0) : ::tallyloom::fuzz::CheckFailed(#cond, __FILE__, __LINE__))
