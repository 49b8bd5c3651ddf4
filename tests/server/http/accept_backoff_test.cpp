// The accept loop when descriptors run out: the accept message, growing waits, recovery.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/http/connection/accepting.h"
#include "server/http/serve.h"
#include "tests/testing/http_test_client.h"
#include "tests/testing/running_server.h"

namespace tallyloom::test {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr const char* kRequest = "GET /server_info HTTP/1.1\r\nHost: n\r\n\r\n";

TEST(AcceptBackoff, WaitsDoubleFromFiveMillisecondsUpToOneSecond) {
  milliseconds delay(0);
  std::string waits;
  for (int i = 0; i < 10; ++i) {
    delay = server::NextAcceptDelay(delay);
    waits += std::to_string(delay.count()) + " ";
  }
  EXPECT_EQ(waits, "5 10 20 40 80 160 320 640 1000 1000 ");
  EXPECT_EQ(server::NextAcceptDelay(milliseconds(0)), milliseconds(5));  // after a success
}

TEST(AcceptBackoff, IoThreadsLeaveThreeQuartersOfTheDescriptorLimitToConnections) {
  struct Case {
    unsigned cores;
    std::uint64_t limit;
    unsigned threads;
  };
  const Case cases[] = {
      {4, 1024, 4}, {128, 1024, 41},
      {32, 72, 2},  {32, 40, 1},
      {32, 8, 1},   {1, 1'000'000, 1},
      {0, 1024, 1}, {96, std::numeric_limits<std::uint64_t>::max(), 96},
  };
  for (const Case& c : cases) {
    const unsigned threads = server::DefaultIoThreads(c.cores, c.limit);
    EXPECT_EQ(threads, c.threads) << c.cores << " cores, limit " << c.limit;
    if (c.limit > 64) {
      EXPECT_LE((threads + 1) * 6, c.limit / 4);
    }
  }
}

// Restores the descriptor limit however the test ends.
class DescriptorLimit {
 public:
  DescriptorLimit() { getrlimit(RLIMIT_NOFILE, &saved_); }
  ~DescriptorLimit() { Restore(); }
  // Lets exactly `count` more descriptors be opened by anyone in the process.
  bool AllowMore(int count) {
    std::vector<int> probes(static_cast<std::size_t>(count));
    for (int& fd : probes) fd = dup(0);
    const int highest = probes.back();
    for (const int fd : probes) {
      if (fd >= 0) close(fd);
    }
    if (highest < 0) return false;
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(highest) + 1;
    return setrlimit(RLIMIT_NOFILE, &tight) == 0;
  }
  void Restore() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// One round of exhaustion: a client connects while the service has no descriptor left for
// the accept, then descriptors come back and it is served. The client stays connected, so that
// no connection is still closing on the server's side (freeing a descriptor) in a later round.
void ConnectWhileDescriptorsRunOut(RunningServer& server, std::unique_ptr<TestClient>& client) {
  DescriptorLimit limit;
  ASSERT_TRUE(limit.AllowMore(1));
  // The client takes the last descriptor; the kernel completes the connection, and the
  // service's accept has none left.
  client = std::make_unique<TestClient>(server.port());
  ASSERT_TRUE(client->connected());
  std::this_thread::sleep_for(100ms);
  limit.Restore();
  ASSERT_TRUE(client->Send(kRequest));
  const auto answer = client->Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

// One message before each wait, each wait twice the one before, starting at 5 ms: never a
// spinning loop.
void ExpectDoublingWaits(const std::vector<std::string>& messages, std::uint16_t port) {
  ASSERT_GE(messages.size(), 2u);
  const std::string address = "accept tcp [::]:" + std::to_string(port);
  milliseconds wait(5);
  for (const std::string& message : messages) {
    const std::string want = " http: Accept error: " + address +
                             ": accept4: too many open files; retrying in " +
                             std::to_string(wait.count()) + "ms\n";
    EXPECT_TRUE(message.ends_with(want)) << message;
    wait *= 2;
  }
}

// One connection answered on each of the two io threads and kept open, for the same reason.
void WarmBothIoThreads(TestClient (&warm)[2]) {
  for (TestClient& client : warm) {
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(kRequest));
    ASSERT_TRUE(client.Read());
  }
}

TEST(AcceptBackoff, TooManyOpenFilesIsReportedRetriedAndOutlived) {
  RunningServer server;
  TestClient warm[2] = {TestClient(server.port()), TestClient(server.port())};
  WarmBothIoThreads(warm);
  std::unique_ptr<TestClient> client;
  ConnectWhileDescriptorsRunOut(server, client);
  ExpectDoublingWaits(server.console().err_writes(), server.port());
}

TEST(AcceptBackoff, WaitsStartAgainAtFiveMillisecondsAfterAnAccept) {
  RunningServer server;
  TestClient warm[2] = {TestClient(server.port()), TestClient(server.port())};
  WarmBothIoThreads(warm);
  std::unique_ptr<TestClient> first;
  ConnectWhileDescriptorsRunOut(server, first);
  const std::size_t first_round = server.console().err_writes().size();
  std::unique_ptr<TestClient> second;
  ConnectWhileDescriptorsRunOut(server, second);
  const auto messages = server.console().err_writes();
  ExpectDoublingWaits({messages.begin() + static_cast<std::ptrdiff_t>(first_round), messages.end()},
                      server.port());
}

TEST(AcceptBackoff, AnIoThreadThatHasHadNoConnectionYetTakesOneWhenDescriptorsRunOut) {
  RunningServer server(FakeSystem(), server::RunMode::kTest, 0, /*threads=*/3);
  // The first io thread serves one connection, kept open, before descriptors run short; the
  // accept loop may deal the next one to the second thread meanwhile, but the third is
  // untouched. (The warm-up also lets the sanitizers check the types on this path while they
  // can: their check needs a descriptor the first time it meets a type.)
  TestClient warm(server.port());
  ASSERT_TRUE(warm.Send(kRequest));
  ASSERT_TRUE(warm.Read());
  DescriptorLimit limit;
  // One descriptor for the client and one for the accepted connection, none beyond: the accept
  // after it meets too many open files while the third io thread has had no connection.
  ASSERT_TRUE(limit.AllowMore(2));
  TestClient first(server.port());
  ASSERT_TRUE(first.connected());
  ASSERT_TRUE(first.Send(kRequest));
  const auto first_answer = first.Read();
  std::this_thread::sleep_for(50ms);
  limit.Restore();
  ASSERT_TRUE(first_answer);
  EXPECT_EQ(first_answer->status, 200);

  // The next connection goes to the io thread that had none: still served.
  TestClient second(server.port());
  ASSERT_TRUE(second.Send(kRequest));
  const auto second_answer = second.Read();
  ASSERT_TRUE(second_answer);
  EXPECT_EQ(second_answer->status, 200);
  EXPECT_FALSE(server.result().has_value()) << "serving ended";
}

}  // namespace
}  // namespace tallyloom::test
