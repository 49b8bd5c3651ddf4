// The console over a pipe that its reader leaves full: lines wait in the console's queue instead
// of blocking their writer, and leave whole, once each and in order when the pipe drains.
#include "support/console_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/pipes.h"

namespace tallyloom {
namespace {

using test::FillPipe;
using test::ReadToEnd;

using namespace std::chrono_literals;

TEST(OutputStream, LinesThePipeCannotTakeWaitInTheQueueAndLeaveWholeInOrder) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  const std::string long_line = std::string(3 * PIPE_BUF, 'L') + "\n";
  std::string want;
  std::future<std::string> read;
  std::atomic<int> written{0};
  {
    OutputStream stream(fds[1]);
    // Room in the pipe: written at once.
    EXPECT_EQ(stream.WriteWithoutBlocking("first\n"), nullptr);
    want = "first\n" + FillPipe(fds[1]);
    // The pipe is full: each line waits in the queue, and the caller goes on (a blocked caller
    // would hang the test).
    std::vector<std::shared_ptr<QueuedLine>> queued;
    for (const std::string& line : {std::string("second\n"), std::string("third\n"), long_line}) {
      queued.push_back(stream.WriteWithoutBlocking(line));
      ASSERT_NE(queued.back(), nullptr);
      queued.back()->WhenWritten([&written] { ++written; });
      want += line;
    }
    EXPECT_EQ(written, 0);
    read = std::async(std::launch::async, ReadToEnd, fds[0]);
    // Given later, these never overtake the waiting lines, whether or not the pipe has room yet.
    const std::shared_ptr<QueuedLine> fourth = stream.WriteWithoutBlocking("fourth\n");
    stream.Write("fifth\n");
    want += "fourth\nfifth\n";
    stream.WaitUntilWritten();
    EXPECT_EQ(written, 3);
    if (fourth != nullptr) {
      std::promise<void> done;
      fourth->WhenWritten([&done] { done.set_value(); });  // already written: runs at once
      EXPECT_EQ(done.get_future().wait_for(0s), std::future_status::ready);
    }
  }
  ::close(fds[1]);
  EXPECT_EQ(read.get(), want);
  ::close(fds[0]);
}

TEST(OutputStream, FilesAndOtherStreamsAreWrittenAtOnce) {
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  {
    OutputStream stream(::fileno(file));
    EXPECT_EQ(stream.WriteWithoutBlocking("line\n"), nullptr);
  }
  std::rewind(file);
  char text[16] = {};
  EXPECT_EQ(std::fread(text, 1, sizeof text, file), 5u);
  EXPECT_STREQ(text, "line\n");
  std::fclose(file);
}

}  // namespace
}  // namespace tallyloom
