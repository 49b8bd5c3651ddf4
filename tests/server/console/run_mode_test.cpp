// The run mode's values: exact names only.
#include "server/console/run_mode.h"

#include <gtest/gtest.h>

namespace tallyloom::server {
namespace {

// Parses run-mode values by exact match and checks the message for an unknown one. Null and the
// empty string both mean kDebug; a different case or a stray space gives nullopt.
TEST(ParseRunMode, Table) {
  struct Case {
    const char* value;
    std::optional<RunMode> want;
  };
  const Case cases[] = {
      {nullptr, RunMode::kDebug},     {"", RunMode::kDebug},    {"debug", RunMode::kDebug},
      {"release", RunMode::kRelease}, {"test", RunMode::kTest}, {"Release", std::nullopt},
      {"release ", std::nullopt},     {" test", std::nullopt},  {"DEBUG", std::nullopt},
      {"prod", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    EXPECT_EQ(ParseRunMode(c.value), c.want);
  }
}

TEST(UnknownRunModeMessage, EndsWithTheValue) {
  // The value is repeated as given, with its capital R, and the message ends in a newline.
  EXPECT_EQ(UnknownRunModeMessage("Release"), "LOOM mode unknown: Release\n");
}

}  // namespace
}  // namespace tallyloom::server
