// The real clocks.
#include "support/clock.h"

#include <limits>
#include <string>

#include "support/time_format.h"

namespace tallyloom {
namespace {

// Holds no state, so one const instance can serve every thread.
class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point Monotonic() const override {
    return std::chrono::steady_clock::now();
  }
};

}  // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

std::tm ToLocalTime(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  return local;
}

std::string_view CachedAccessStamp(std::chrono::system_clock::time_point when) {
  struct Cache {
    // A starting value no real time has, so a thread's first call formats a stamp instead of
    // returning the empty one.
    std::time_t second = std::numeric_limits<std::time_t>::min();
    std::string stamp;
  };
  thread_local Cache cache;
  const std::time_t second = std::chrono::system_clock::to_time_t(when);
  // Tests for a difference, not for a later time, so a wall clock set back also gets a new stamp.
  if (second != cache.second) {
    cache.stamp.clear();
    AppendAccessStamp(cache.stamp, ToLocalTime(when));
    // Recorded last: if building the stamp throws, the next call tries again.
    cache.second = second;
  }
  return cache.stamp;
}

}  // namespace tallyloom
