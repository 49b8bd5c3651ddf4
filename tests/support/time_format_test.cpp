// The two console time-stamp layouts over fixed broken-down times.
#include "support/time_format.h"

#include <gtest/gtest.h>

#include "tests/testing/fixed_time.h"

namespace tallyloom {
namespace {

// Checks both stamp layouts against literal text: LoggerStamp returns its string, while
// AppendAccessStamp adds to one the caller owns.
constexpr auto At = testing::LocalTm;

TEST(TimeFormat, Layouts) {
  // Year 999 is padded to 0999 and 10000 keeps its five digits; second 60, a leap second, stays 60
  // and doesn't roll into the next minute.
  struct Case {
    std::tm when;
    const char* logger;
    const char* access;
  } cases[] = {
      {At(2026, 12, 21, 8, 5, 9), "2026/12/21 08:05:09", "2026/12/21 - 08:05:09"},
      {At(2027, 1, 1, 0, 0, 0), "2027/01/01 00:00:00", "2027/01/01 - 00:00:00"},
      {At(999, 3, 4, 23, 59, 60), "0999/03/04 23:59:60", "0999/03/04 - 23:59:60"},
      {At(10000, 6, 7, 12, 30, 1), "10000/06/07 12:30:01", "10000/06/07 - 12:30:01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoggerStamp(c.when), c.logger);
    // Fresh for each case, or the previous stamp would stay in front.
    std::string access;
    AppendAccessStamp(access, c.when);
    EXPECT_EQ(access, c.access);
  }
}

TEST(TimeFormat, AppendKeepsWhatIsThere) {
  std::string line = "[x] ";
  AppendAccessStamp(line, At(2026, 2, 3, 4, 5, 6));
  EXPECT_EQ(line, "[x] 2026/02/03 - 04:05:06");
}

}  // namespace
}  // namespace tallyloom
