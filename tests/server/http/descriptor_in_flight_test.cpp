// The io_uring core closes a connection's descriptor only once no operation of the kernel's
// names it: a send linked after the access-log line's write starts when the write ends, and
// reaches whatever the descriptor's number is then. The one way to close a connection whose line
// is in the ring is a step of ours that fails, here an allocation made to fail inside the io
// thread (this binary's operator new is the test's).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "server/http/core.h"
#include "support/console_sink.h"
#include "tests/testing/failing_allocation.h"
#include "tests/testing/held_room.h"
#include "tests/testing/http_test_client.h"
#include "tests/testing/running_server.h"
#include "tests/testing/stalled_streams.h"

namespace tallyloom::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kLongWait = 30s;

std::size_t OpenDescriptors() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kLongWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(DescriptorInFlight, AConnectionClosedWhileItsLineIsInTheRingKeepsItsNumberUntilTheWriteEnds) {
  if (!server::KernelAllowsUring()) GTEST_SKIP() << "this kernel refuses io_uring";
  StalledStream stream(StreamType::kPipe);
  ASSERT_TRUE(stream.ok());
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  std::string filler;
  std::future<std::string> log;
  {
    ConsoleSink console(stream.write_fd(), null_fd);
    RunningServer server(FakeSystem(), server::RunMode::kTest, 0, /*threads=*/1, &console,
                         server::Core::kUring);
    filler = stream.Fill();
    const std::size_t idle = OpenDescriptors();
    HeldRoom room(console);
    {
      TestClient first(server.port());
      ASSERT_TRUE(first.Send("GET /server_info HTTP/1.1\r\nHost: n\r\n\r\n"));
      // Its line has its room: it waits in the ring for the full pipe, the answer linked after.
      ASSERT_TRUE(WaitFor([&] { return room.ShortRoomsLeft() == kShortRooms - 1; }));
      // Bytes that come while the answer is busy need more memory, and there is none.
      FailNextAllocationElsewhere(2048);
      ASSERT_TRUE(first.Send(std::string(4096, 'x')));
      EXPECT_EQ(first.ReadToClose(kLongWait), "");  // the peer sees the end at once
      EXPECT_TRUE(ArmedAllocationFailed());

      // A connection made now gets the lowest free numbers; the first's send must not reach it.
      TestClient second(server.port());
      ASSERT_TRUE(second.Send("OPTIONS * HTTP/1.1\r\nHost: n\r\n\r\n"));
      const auto options = second.Read(false, kLongWait);
      ASSERT_TRUE(options);
      EXPECT_EQ(options->status, 200);
      const std::size_t filled = filler.size();
      log =
          std::async(std::launch::async, [&stream, filled] { return stream.Read(filled + 4096); });
      EXPECT_TRUE(second.QuietFor(300ms)) << "the first connection's answer reached the second";
    }
    // Once its write has ended, nothing names the first's descriptor, and it is closed.
    EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() == idle; }))
        << OpenDescriptors() << " descriptors open against " << idle;
    server.Stop();
  }
  stream.CloseWriteEnd();
  ::close(null_fd);
  // The line that was in the ring, once and whole.
  const std::string lines = log.get().substr(filler.size());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.rfind("[LOOM] ", 0), 0u) << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
  EXPECT_EQ(lines.back(), '\n');
}

}  // namespace
}  // namespace tallyloom::test
