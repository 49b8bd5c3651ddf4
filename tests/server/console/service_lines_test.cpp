// Start-up, listener, redirect, accept and connection-failure texts, byte for byte.
#include "server/console/service_lines.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "tests/testing/fixed_time.h"

namespace tallyloom::server {
namespace {

// Compares the service's console texts exactly, with fixed times, addresses and error numbers in
// place of live ones. This constant holds the warnings that open the start-up text; StartupLines
// puts them before its route lines. The listener and accept tests also chain functions, passing
// the error text from one into the line built by another.
constexpr std::string_view kWarnings =
    "[LOOM-debug] [WARNING] Creating the router with the access logger and the failure guard "
    "already attached.\n"
    "\n"
    "[LOOM-debug] [WARNING] Running in \"debug\" mode. Switch to \"release\" mode in "
    "production.\n"
    " - using env:\texport LOOM_MODE=release\n"
    " - using code:\ttallyloom::server::SetProcessRunMode(tallyloom::server::RunMode::kRelease)\n"
    "\n";

TEST(StartupLines, WholeTextOfTheServiceRoute) {
  const RouteSummary route{"GET", "/server_info", "tallyloom::server::ServeSnapshot", 3};
  // The single route is passed as a pointer and a count of one.
  EXPECT_EQ(StartupLines({&route, 1}), std::string(kWarnings) +
                                           "[LOOM-debug] GET    /server_info              --> "
                                           "tallyloom::server::ServeSnapshot (3 handlers)\n");
}

TEST(StartupLines, WarningsOnceThenEachRouteFromTheTable) {
  const RouteSummary routes[] = {{"GET", "/server_info", "ns::Info", 3},
                                 {"POST", "/tasks", "ns::Batch", 2}};
  // Two routes still give one block of warnings, and the routes keep the order of the table.
  EXPECT_EQ(StartupLines(routes),
            std::string(kWarnings) +
                "[LOOM-debug] GET    /server_info              --> ns::Info (3 handlers)\n"
                "[LOOM-debug] POST   /tasks                    --> ns::Batch (2 handlers)\n");
}

TEST(RouteLine, PadsAndNeverCuts) {
  // The method column is 6 wide and the path column 25. OPTIONS has 7 characters and this path 28,
  // so both overflow and only the single separating space remains.
  EXPECT_EQ(RouteLine("OPTIONS", "/a/path/longer/than/25/chars", "h", 1),
            "[LOOM-debug] OPTIONS /a/path/longer/than/25/chars --> h (1 handlers)\n");
}

TEST(ServiceLines, ListenerAndRedirectLines) {
  EXPECT_EQ(ListeningLine(":8088"), "[LOOM-debug] Listening and serving HTTP on :8088\n");
  // ListenErrorText gives the reason without prefix or newline; ListenerFailureLine adds both.
  EXPECT_EQ(ListenerFailureLine(ListenErrorText(":8088", "bind", EADDRINUSE)),
            "[LOOM-debug] [ERROR] listen tcp :8088: bind: address already in use\n");
  EXPECT_EQ(ListenErrorText(":8088", "socket", EMFILE),
            "listen tcp :8088: socket: too many open files");
  EXPECT_EQ(ListenErrorText(":8088", "listen", EACCES),
            "listen tcp :8088: listen: permission denied");
  std::string line = "kept ";
  // The query is copied in its percent-encoded form, not decoded.
  AppendRedirectLine(line, 301, "/server_info", true, "a=%C3%A9");
  EXPECT_EQ(line,
            "kept [LOOM-debug] redirecting request 301: /server_info --> /server_info?a=%C3%A9\n");
  // Emptied so that the second line is compared alone, without the text kept before the first.
  line.clear();
  AppendRedirectLine(line, 301, "/server_info", false, "");
  EXPECT_EQ(line, "[LOOM-debug] redirecting request 301: /server_info --> /server_info\n");
}

TEST(AcceptMessage, StampErrorAndWait) {
  const std::tm t = testing::LocalTm(2026, 1, 2, 23, 59, 7);
  const std::string error = AcceptErrorText("[::]:8088", EMFILE);
  EXPECT_EQ(AcceptMessage(t, error, std::chrono::milliseconds(5)),
            "2026/01/02 23:59:07 http: Accept error: accept tcp [::]:8088: accept4: too many open "
            "files; retrying in 5ms\n");
  // An error number the system has no text for still shows its value.
  EXPECT_EQ(SystemCallErrorText("accept4", 4242), "accept4: unknown error 4242");
  // The wait is printed in the largest fitting unit, so a full second reads 1s, not 1000ms.
  EXPECT_EQ(AcceptMessage(t, "e", std::chrono::seconds(1)),
            "2026/01/02 23:59:07 http: Accept error: e; retrying in 1s\n");
}

TEST(ConnectionFailureLine, StampAndWhatEndedIt) {
  // The stamp pads each part to two digits: 3, 4 and 5 give 03:04:05.
  EXPECT_EQ(ConnectionFailureLine(testing::LocalTm(2026, 1, 2, 3, 4, 5), "std::bad_alloc"),
            "2026/01/02 03:04:05 http: connection ended by a failure: std::bad_alloc\n");
}

}  // namespace
}  // namespace tallyloom::server
