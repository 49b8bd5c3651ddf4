// The failure report in its two forms, byte for byte.
#include "server/console/failure_report.h"

#include <gtest/gtest.h>

#include "tests/testing/fixed_time.h"

namespace tallyloom::server {
namespace {

// Builds one failure report from a fixed local time, request head, message and trace, and compares
// the whole text in each run mode. The time appears twice in the first line, in two layouts, and
// the report runs from a red escape to a reset.
const std::tm kNow = testing::LocalTm(2026, 12, 21, 8, 4, 59);

// The head ends with its own blank line; the debug form adds one more newline before the message.
constexpr std::string_view kHead = "GET /server_info HTTP/1.1\r\nHost: n\r\nCookie: *\r\n\r\n";
constexpr std::string_view kTrace = "/src/a.cpp:3 (0x4a2b)\n\tHandle: return Fail();\n";

TEST(FailureReport, DebugFormCarriesTheRequestHead) {
  EXPECT_EQ(FailureReport(RunMode::kDebug, kNow, kHead, "snapshot failed", kTrace),
            "\n\n\x1b[31m2026/12/21 08:04:59 [Recovery] 2026/12/21 - 08:04:59 panic recovered:\n"
            "GET /server_info HTTP/1.1\r\nHost: n\r\nCookie: *\r\n\r\n"
            "\n"
            "snapshot failed\n"
            "/src/a.cpp:3 (0x4a2b)\n\tHandle: return Fail();\n"
            "\x1b[0m\n");
}

TEST(FailureReport, ReleaseAndTestFormsLeaveTheHeadOut) {
  // Without the head its separating newline goes too, so the message directly follows the first
  // line. Release and test modes share this text.
  const std::string want =
      "\n\n\x1b[31m2026/12/21 08:04:59 [Recovery] 2026/12/21 - 08:04:59 panic recovered:\n"
      "snapshot failed\n"
      "/src/a.cpp:3 (0x4a2b)\n\tHandle: return Fail();\n"
      "\x1b[0m\n";
  EXPECT_EQ(FailureReport(RunMode::kRelease, kNow, kHead, "snapshot failed", kTrace), want);
  EXPECT_EQ(FailureReport(RunMode::kTest, kNow, kHead, "snapshot failed", kTrace), want);
}

}  // namespace
}  // namespace tallyloom::server
