// The per-second access stamp against the C library's own conversion.
#include "support/clock.h"

#include <gtest/gtest.h>

#include <string>

#include "support/time_format.h"

namespace tallyloom {
namespace {

// Feeds a handful of instants to CachedAccessStamp and expects each result to equal a stamp built
// afresh with localtime_r and AppendAccessStamp.
TEST(CachedAccessStamp, AgreesWithLocaltimeAcrossSeconds) {
  const auto base = std::chrono::system_clock::from_time_t(1'700'000'000);
  // The second instant stays within base's second, the fourth crosses a minute, and the last steps
  // back to base after later times.
  for (const auto when : {base, base + std::chrono::milliseconds(999),
                          base + std::chrono::seconds(1), base + std::chrono::seconds(61), base}) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&seconds, &local);
    std::string want;
    AppendAccessStamp(want, local);
    EXPECT_EQ(CachedAccessStamp(when), want);
  }
}

}  // namespace
}  // namespace tallyloom
