// The access logger over a clock the test moves: what it stamps and measures.
#include "server/http/chain.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "tests/testing/fixed_clock.h"

namespace tallyloom::server {
namespace {

using namespace std::chrono_literals;

TEST(AccessLog, StampsEachLineWithTheSecondItsChainFinished) {
  ASSERT_EQ(setenv("TZ", "UTC0", 1), 0);
  tzset();
  // 2026/01/02 03:04:05.2; each request takes 1.3 s, so three in a row finish in three seconds,
  // each other than the second they started in.
  testing::FixedClock clock(std::chrono::system_clock::from_time_t(1767323045) + 200ms);
  const Chain chain{AccessLog(clock, /*colour=*/false), [&clock](Context&) -> Status<Failure> {
                      clock.Advance(1300ms);
                      return Done{};
                    }};
  RequestHead head;
  head.method = "GET";
  head.path = "/server_info";

  std::vector<std::string> lines;
  for (int i = 0; i < 3; ++i) {
    std::string body;
    std::string line;
    std::string report;
    Context ctx(head, "127.0.0.1", 200, body, line, report, chain);
    ASSERT_TRUE(ctx.Next().ok());
    lines.push_back(line);
  }
  const std::vector<std::string> want = {
      "[LOOM] 2026/01/02 - 03:04:06 | 200 |          1.3s |       127.0.0.1 | GET      "
      "\"/server_info\"\n",
      "[LOOM] 2026/01/02 - 03:04:07 | 200 |          1.3s |       127.0.0.1 | GET      "
      "\"/server_info\"\n",
      "[LOOM] 2026/01/02 - 03:04:09 | 200 |          1.3s |       127.0.0.1 | GET      "
      "\"/server_info\"\n",
  };
  EXPECT_EQ(lines, want);
}

}  // namespace
}  // namespace tallyloom::server
