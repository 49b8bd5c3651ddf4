// A clock that shows the time it was set to, for stamps and latencies the tests can spell out.
#pragma once

#include <chrono>

#include "support/clock.h"

namespace tallyloom::testing {

// Not synchronised: set it only while nothing else reads it.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(std::chrono::system_clock::time_point now = {}) : now_(now) {}
  std::chrono::system_clock::time_point Now() const override { return now_; }
  std::chrono::steady_clock::time_point Monotonic() const override { return monotonic_; }

  // Moves both clocks on by step.
  void Advance(std::chrono::nanoseconds step) {
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(step);
    monotonic_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(step);
  }

 private:
  std::chrono::system_clock::time_point now_;
  std::chrono::steady_clock::time_point monotonic_;
};

}  // namespace tallyloom::testing
