// The per-second local-time cache against the C library's own conversion.
#include "support/clock.h"

#include <gtest/gtest.h>

#include <tuple>

namespace tallyloom {
namespace {

TEST(CachedLocalTime, AgreesWithLocaltimeAcrossSeconds) {
  const auto base = std::chrono::system_clock::from_time_t(1'700'000'000);
  for (const auto when :
       {base, base + std::chrono::milliseconds(999), base + std::chrono::seconds(1), base}) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm want{};
    localtime_r(&seconds, &want);
    const std::tm got = CachedLocalTime(when);
    EXPECT_EQ(std::tie(got.tm_year, got.tm_yday, got.tm_hour, got.tm_min, got.tm_sec),
              std::tie(want.tm_year, want.tm_yday, want.tm_hour, want.tm_min, want.tm_sec));
  }
}

}  // namespace
}  // namespace tallyloom
