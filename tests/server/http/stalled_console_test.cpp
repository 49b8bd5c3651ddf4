// A standard output that nobody reads for a while: only requests whose own access-log line
// can't be written yet wait; answers that log nothing and other connections go on. One io
// thread serves every connection, so that waiting requests would stop it if they could.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "support/console_sink.h"
#include "tests/server/http/serve_fixture.h"
#include "tests/support/http_test_client.h"
#include "tests/support/pipes.h"

namespace tallyloom::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGet = "GET /server_info HTTP/1.1\r\nHost: n\r\n\r\n";

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

TEST(StalledConsole, OnlyRequestsWhoseLineWaitsAreHeldUp) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  const std::string filler = FillPipe(fds[1]);
  std::future<std::string> log;
  {
    FdConsoleSink console(fds[1], null_fd);
    RunningServer server(FakeSystem(), server::RunMode::kTest, 0, /*threads=*/1, &console);
    // More logging requests than io threads, all waiting for the pipe.
    constexpr int kWaiting = 4;
    std::vector<std::unique_ptr<TestClient>> waiting;
    for (int i = 0; i < kWaiting; ++i) {
      waiting.push_back(std::make_unique<TestClient>(server.port()));
      ASSERT_TRUE(waiting.back()->Send(kGet));
    }
    for (auto& client : waiting) EXPECT_TRUE(client->QuietFor(100ms));

    // Answers that write no access-log line come at once, on the same io thread.
    TestClient other(server.port());
    ASSERT_TRUE(other.Send("OPTIONS * HTTP/1.1\r\nHost: n\r\n\r\n"));
    const auto options = other.Read(false, 2s);
    ASSERT_TRUE(options);
    EXPECT_EQ(options->status, 200);
    ASSERT_TRUE(other.Send("GET /server_info/ HTTP/1.1\r\nHost: n\r\n\r\n"));
    const auto redirect = other.Read(false, 2s);
    ASSERT_TRUE(redirect);
    EXPECT_EQ(redirect->status, 301);
    TestClient refused(server.port());
    ASSERT_TRUE(refused.Send("GET / HTTP/1.1\r\n\r\n"));
    const auto bad = refused.Read(false, 2s);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);

    // Once the pipe drains, every waiting request is answered and logged.
    log = std::async(std::launch::async, ReadToEnd, fds[0]);
    for (auto& client : waiting) {
      const auto answer = client->Read();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 200);
    }
  }
  ::close(fds[1]);
  ::close(null_fd);
  const std::string written = log.get();
  ::close(fds[0]);
  ASSERT_EQ(written.substr(0, filler.size()), filler);
  const std::string lines = written.substr(filler.size());
  EXPECT_EQ(Count(lines, "[LOOM] "), 4u);
  EXPECT_EQ(Count(lines, "\n"), 4u);
  EXPECT_EQ(Count(lines, "| 200 |"), 4u);
}

}  // namespace
}  // namespace tallyloom::test
