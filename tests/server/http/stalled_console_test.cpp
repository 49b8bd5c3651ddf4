// A standard output that nobody reads for a while, of every kind: only requests whose own console
// line can't be written yet wait; answers that log nothing and other connections go on. One io
// thread serves every connection, so that waiting requests would stop it if they could.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/http/core.h"
#include "support/clock.h"
#include "support/console_sink.h"
#include "tests/testing/capturing_console.h"
#include "tests/testing/held_room.h"
#include "tests/testing/http_test_client.h"
#include "tests/testing/running_server.h"
#include "tests/testing/stalled_streams.h"

namespace tallyloom::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGet = "GET /server_info HTTP/1.1\r\nHost: n\r\n\r\n";
// Generous: what matters is that the answer comes while the console stays stalled.
constexpr auto kLongWait = 30s;

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

class StalledConsole : public testing::TestWithParam<StreamType> {};

TEST_P(StalledConsole, OnlyRequestsWhoseLineWaitsAreHeldUp) {
  StalledStream stream(GetParam());
  ASSERT_TRUE(stream.ok());
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  std::string filler;
  constexpr int kWaiting = 4;
  // Long paths make lines longer than a pipe's atomic write and than the stream's buffer.
  const std::string long_get =
      "GET /server_info?" + std::string(2900, 'x') + " HTTP/1.1\r\nHost: n\r\n\r\n";
  std::future<std::string> log;
  {
    ConsoleSink console(stream.write_fd(), null_fd);
    RunningServer server(FakeSystem(), server::RunMode::kTest, 0, /*threads=*/1, &console);
    filler = stream.Fill();
    // More logging requests than io threads, all waiting for the stream.
    std::vector<std::unique_ptr<TestClient>> waiting;
    for (int i = 0; i < kWaiting; ++i) {
      waiting.push_back(std::make_unique<TestClient>(server.port()));
      ASSERT_TRUE(waiting.back()->Send(i % 2 == 0 ? kGet : long_get));
    }
    for (auto& client : waiting) EXPECT_TRUE(client->QuietFor(100ms));

    // Answers that write no access-log line come, on the same io thread.
    TestClient other(server.port());
    ASSERT_TRUE(other.Send("OPTIONS * HTTP/1.1\r\nHost: n\r\n\r\n"));
    const auto options = other.Read(false, kLongWait);
    ASSERT_TRUE(options);
    EXPECT_EQ(options->status, 200);
    ASSERT_TRUE(other.Send("GET /server_info/ HTTP/1.1\r\nHost: n\r\n\r\n"));
    const auto redirect = other.Read(false, kLongWait);
    ASSERT_TRUE(redirect);
    EXPECT_EQ(redirect->status, 301);
    TestClient refused(server.port());
    ASSERT_TRUE(refused.Send("GET / HTTP/1.1\r\n\r\n"));
    const auto bad = refused.Read(false, kLongWait);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);

    // Once the stream drains, every waiting request is answered and logged.
    const std::size_t filled = filler.size();
    log = std::async(std::launch::async,
                     [&stream, filled] { return stream.Read(filled + kWaiting * 4096); });
    for (auto& client : waiting) {
      const auto answer = client->Read(false, kLongWait);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 200);
    }
    console.WaitUntilWritten();
    server.Stop();
  }
  stream.CloseWriteEnd();
  ::close(null_fd);
  const std::string written = log.get();
  ASSERT_EQ(written.substr(0, filler.size()), filler);
  const std::string lines = written.substr(filler.size());
  EXPECT_EQ(Count(lines, "\n"), 4u);
  EXPECT_EQ(Count(lines, "| 200 |"), 4u);
  // Whole: no line begins inside another.
  std::size_t from = 0;
  for (std::size_t end = lines.find('\n'); end != std::string::npos;
       from = end + 1, end = lines.find('\n', from)) {
    const std::string line = lines.substr(from, end - from);
    EXPECT_EQ(line.rfind("[LOOM] ", 0), 0u) << line.substr(0, 80);
    EXPECT_EQ(Count(line, "[LOOM] "), 1u) << line.substr(0, 80);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, StalledConsole, testing::ValuesIn(AllStreamTypes()),
                         [](const auto& param_info) { return Name(param_info.param); });

// An io thread of the io_uring core that stops while its lines wait in the ring for a full pipe
// gives them back: once the pipe drains the console writes again, a line a write could take in
// part among them (one that waits until no line is in a ring), and waiting for it ends.
TEST(StalledConsole, AnIoThreadThatStopsWithLinesInItsRingGivesThemBack) {
  if (!server::KernelAllowsUring()) GTEST_SKIP() << "this kernel refuses io_uring";
  StalledStream stream(StreamType::kPipe);
  ASSERT_TRUE(stream.ok());
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  ConsoleSink console(stream.write_fd(), null_fd);
  std::string filler;
  {
    RunningServer server(FakeSystem(), server::RunMode::kTest, 0, /*threads=*/1, &console,
                         server::Core::kUring);
    filler = stream.Fill();
    TestClient client(server.port());
    ASSERT_TRUE(client.Send(kGet));
    EXPECT_TRUE(client.QuietFor(100ms));  // its line waits in the ring for the full pipe
    server.Stop();
  }
  const std::size_t filled = filler.size();
  const std::string after = std::string(2 * PIPE_BUF, 'a') + "\n";
  std::future<std::string> log = std::async(
      std::launch::async, [&stream, filled, &after] { return stream.Read(filled + after.size()); });
  std::future<void> written = std::async(std::launch::async, [&console, &after] {
    console.Out(after);
    console.WaitUntilWritten();
  });
  ASSERT_EQ(written.wait_for(kLongWait), std::future_status::ready) << "the console stays shut";
  stream.CloseWriteEnd();
  ::close(null_fd);
  EXPECT_EQ(log.get().substr(filled), after);
}

// One connection's lines leave in the order of its requests, however slowly the pipe drains.
TEST(SlowConsole, OneConnectionsLinesKeepTheOrderOfItsRequests) {
  StalledStream stream(StreamType::kPipe);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  constexpr int kRequests = 12;
  std::string filler;
  std::future<std::string> log;
  {
    ConsoleSink console(stream.write_fd(), null_fd);
    RunningServer server(FakeSystem(), server::RunMode::kTest, 0, /*threads=*/1, &console);
    filler = stream.Fill();
    std::string pipelined;
    for (int i = 0; i < kRequests; ++i) {
      // Long and short lines alternate, so that a short one would overtake if it could.
      const std::string path = "/r" + std::to_string(i) + "?" + std::string(i % 2 ? 10 : 9000, 'q');
      pipelined += "GET " + path + " HTTP/1.1\r\nHost: n\r\n\r\n";
    }
    TestClient client(server.port());
    ASSERT_TRUE(client.Send(pipelined));
    EXPECT_TRUE(client.QuietFor(50ms));
    const std::size_t filled = filler.size();
    log = std::async(std::launch::async, [&stream, filled] {
      // Slowly: a little at a time.
      std::string all = stream.Read(filled);
      for (int i = 0; i < 400; ++i) {
        std::string piece = stream.Read(256);
        if (piece.empty()) break;
        all += piece;
        if (Count(all, "\n") >= kRequests) break;
      }
      return all;
    });
    for (int i = 0; i < kRequests; ++i) {
      const auto answer = client.Read(false, kLongWait);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 404);
    }
    console.WaitUntilWritten();
    server.Stop();
  }
  stream.CloseWriteEnd();
  ::close(null_fd);
  const std::string lines = log.get().substr(filler.size());
  std::size_t at = 0;
  for (int i = 0; i < kRequests; ++i) {
    const std::size_t next = lines.find("\"/r" + std::to_string(i) + "?", at);
    ASSERT_NE(next, std::string::npos) << "request " << i << " out of order";
    at = next;
  }
}

// The request is not routed (no snapshot, no line built) until its line has room, counted for
// every byte escaped; then it is answered as ever.
TEST(ConsoleRoom, ARequestWaitsForRoomBeforeItsLineIsBuilt) {
  StalledStream stream(StreamType::kPipe);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::atomic<int> snapshots{0};
  server::SystemQueries queries = FakeSystem();
  auto host = queries.host;
  queries.host = [host, &snapshots] {
    ++snapshots;
    return host();
  };
  const std::string path = "/server_info?" + std::string(5000, 'p');
  std::future<std::string> log;
  {
    ConsoleSink console(stream.write_fd(), null_fd);
    HeldRoom held(console);
    // Too little left for a line of four bytes for each byte of the path.
    held.Hold(ConsoleLimits::kWaitingBytes - ConsoleLimits::kShortShare - 4 * path.size() + 1);
    RunningServer server(queries, server::RunMode::kTest, 0, /*threads=*/1, &console);
    TestClient client(server.port());
    ASSERT_TRUE(client.Send("GET " + path + " HTTP/1.1\r\nHost: n\r\n\r\n"));
    EXPECT_TRUE(client.QuietFor(100ms));
    EXPECT_EQ(snapshots, 0);
    // Read all along: the line is longer than the pipe holds.
    log = std::async(std::launch::async, [&stream] { return stream.Read(1 << 20); });
    held.GiveBackAll();
    const auto answer = client.Read(false, kLongWait);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(snapshots, 1);
    server.Stop();
    console.WaitUntilWritten();
  }
  stream.CloseWriteEnd();
  ::close(null_fd);
  EXPECT_EQ(Count(log.get(), "[LOOM] "), 1u);
}

// Throws where the access logger stamps its line: after the request had its room, before the
// line is handed over.
class ClockThatFailsOnce final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    if (!failed_.exchange(true)) throw std::runtime_error("the clock failed");
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point Monotonic() const override {
    return std::chrono::steady_clock::now();
  }

 private:
  mutable std::atomic<bool> failed_{false};
};

// A step that throws ends its connection, and the room the connection held comes back with it.
TEST(ConsoleRoom, AConnectionThatEndsByAFailureGivesItsRoomBack) {
  CapturingConsoleSink console;
  ClockThatFailsOnce clock;
  {
    HeldRoom held(console);
    for (std::size_t i = 0; i < kShortRooms; ++i) held.Hold(ConsoleLimits::kShortLine);
    RunningServer server(FakeSystem(), server::RunMode::kTest, 0, /*threads=*/1, &console,
                         std::nullopt, &clock);
    TestClient client(server.port());
    ASSERT_TRUE(client.Send(kGet));
    EXPECT_TRUE(client.QuietFor(100ms));  // waiting for room
    held.GiveBackOne();
    EXPECT_EQ(client.ReadToClose(kLongWait), "");  // ended by the failure, unanswered
    server.Stop();
    held.GiveBackAll();
    EXPECT_EQ(held.ShortRoomsLeft(), kShortRooms);
  }
  EXPECT_NE(console.err().find("the clock failed"), std::string::npos) << console.err();
}

}  // namespace
}  // namespace tallyloom::test
