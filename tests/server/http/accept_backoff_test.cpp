// The accept loop when descriptors run out: the accept message, growing waits, recovery.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "server/http/listener.h"
#include "tests/server/http/serve_fixture.h"
#include "tests/support/http_test_client.h"

namespace tallyloom::test {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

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

// Restores the descriptor limit however the test ends.
class DescriptorLimit {
 public:
  DescriptorLimit() { getrlimit(RLIMIT_NOFILE, &saved_); }
  ~DescriptorLimit() { Restore(); }
  // Lets exactly one more descriptor be opened by anyone in the process.
  bool AllowOneMore() {
    const int lowest_free = dup(0);
    if (lowest_free < 0) return false;
    close(lowest_free);
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free) + 1;
    return setrlimit(RLIMIT_NOFILE, &tight) == 0;
  }
  void Restore() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(AcceptBackoff, TooManyOpenFilesIsReportedRetriedAndOutlived) {
  RunningServer server;
  // One connection answered on each of the two io threads and kept open: each thread has then
  // made the descriptors Asio makes with its first socket, and no connection is still closing
  // on the server's side (freeing a descriptor) while the limit is set.
  TestClient warm[2] = {TestClient(server.port()), TestClient(server.port())};
  for (TestClient& client : warm) {
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send("GET /server_info HTTP/1.1\r\nHost: n\r\n\r\n"));
    ASSERT_TRUE(client.Read());
  }
  DescriptorLimit limit;
  ASSERT_TRUE(limit.AllowOneMore());
  // The client takes the last descriptor; the kernel completes the connection, and the
  // service's accept has none left.
  TestClient client(server.port());
  ASSERT_TRUE(client.connected());
  std::this_thread::sleep_for(100ms);
  limit.Restore();

  ASSERT_TRUE(client.Send("GET /server_info HTTP/1.1\r\nHost: n\r\n\r\n"));
  const auto answer = client.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);

  // One message before each wait, each wait twice the one before: never a spinning loop.
  const auto messages = server.console().err_writes();
  ASSERT_GE(messages.size(), 2u);
  const std::string address = "accept tcp [::]:" + std::to_string(server.port());
  milliseconds wait(5);
  for (const std::string& message : messages) {
    const std::string want = " http: Accept error: " + address +
                             ": accept4: too many open files; retrying in " +
                             std::to_string(wait.count()) + "ms\n";
    EXPECT_TRUE(message.ends_with(want)) << message;
    wait *= 2;
  }
}

}  // namespace
}  // namespace tallyloom::test
