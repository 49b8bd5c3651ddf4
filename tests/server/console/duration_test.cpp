// The console's duration form, as one table.
#include "server/console/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace tallyloom::server {
namespace {

using std::chrono::nanoseconds;

// Formats each nanosecond count twice, through DurationText and through AppendDuration, and
// expects the same text from both.
TEST(DurationText, Table) {
  struct Case {
    long long ns;
    const char* want;
  };
  constexpr long long kS = 1'000'000'000;
  // Below a second one unit is chosen and trailing zeros of the fraction go: 1'500 gives 1.5µs.
  // From a minute up, smaller units stay even when zero, as in 1h0m0s. The smallest long long has
  // no positive counterpart in that type, so its magnitude cannot be had by plain negation.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'000, "1µs"},
      {1'042, "1.042µs"},
      {1'500, "1.5µs"},
      {512'345, "512.345µs"},
      {999'999, "999.999µs"},
      {1'000'000, "1ms"},
      {5'000'000, "5ms"},
      {640'000'000, "640ms"},
      {2'318'204, "2.318204ms"},
      {999'999'999, "999.999999ms"},
      {kS, "1s"},
      {kS + 1, "1.000000001s"},
      {2 * kS + kS / 2, "2.5s"},
      {60 * kS - 1, "59.999999999s"},
      {60 * kS, "1m0s"},
      {65 * kS, "1m5s"},
      {65 * kS + kS / 2, "1m5.5s"},
      {3600 * kS, "1h0m0s"},
      {3661 * kS, "1h1m1s"},
      {-5, "-5ns"},
      {-(kS + kS / 2), "-1.5s"},
      {std::numeric_limits<long long>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<long long>::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(DurationText(nanoseconds(c.ns)).view(), c.want);
    // The text already present shows that AppendDuration adds to the string and does not overwrite
    // it.
    std::string appended = "kept ";
    AppendDuration(appended, nanoseconds(c.ns));
    EXPECT_EQ(appended, std::string("kept ") + c.want);
  }
}

}  // namespace
}  // namespace tallyloom::server
