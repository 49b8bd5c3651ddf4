// The console over streams whose reader is slow or gone: a caller never waits for the stream,
// every line leaves whole and once, waiting lines are bounded in bytes, short lines don't wait
// behind long ones, and a line is never cut by another one or glued to a fragment.
#include "support/console_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/testing/stalled_streams.h"

namespace tallyloom {
namespace {

using test::StalledStream;
using test::StreamType;
using namespace std::chrono_literals;

// Generous: a caller that blocked would never come back at all.
constexpr auto kNeverBlocks = 60s;

std::string Line(char fill, std::size_t size) { return std::string(size - 1, fill) + "\n"; }

// The lines in the order they left, each checked to be whole.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', from)) {
    lines.push_back(text.substr(from, end + 1 - from));
    from = end + 1;
  }
  if (from < text.size()) lines.push_back(text.substr(from));
  return lines;
}

class EveryStream : public testing::TestWithParam<StreamType> {};

TEST_P(EveryStream, ACallerNeverWaitsAndEveryLineLeavesWholeOnce) {
  StalledStream stream(GetParam());
  ASSERT_TRUE(stream.ok());
  const std::vector<std::string> lines = {Line('a', 100), Line('b', 3 * PIPE_BUF),
                                          Line('c', 200 * 1024), Line('d', 10)};
  std::size_t total = 0;
  std::string filler;
  {
    OutputStream out(stream.write_fd());
    filler = stream.Fill();
    total = filler.size();
    // Several writers at once, as the io threads are: none of them may block.
    auto offered = std::async(std::launch::async, [&] {
      std::vector<std::thread> writers;
      for (const std::string& line : lines) {
        writers.emplace_back([&out, line] {
          std::string text = line;
          (void)out.WriteWithoutBlocking(text);
        });
      }
      for (std::thread& writer : writers) writer.join();
    });
    ASSERT_EQ(offered.wait_for(kNeverBlocks), std::future_status::ready);
    for (const std::string& line : lines) total += line.size();
    auto read = std::async(std::launch::async, [&] { return stream.Read(total); });
    out.WaitUntilWritten();
    const std::string all = read.get();
    ASSERT_EQ(all.size(), total);
    EXPECT_EQ(all.substr(0, filler.size()), filler);
    std::vector<std::string> got = SplitLines(all.substr(filler.size()));
    std::vector<std::string> want = lines;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, EveryStream, testing::ValuesIn(test::AllStreamTypes()),
                         [](const auto& param_info) { return test::Name(param_info.param); });

TEST(OutputStream, RegularFilesAndDevNullTakeTheSamePath) {
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  {
    OutputStream out(::fileno(file));
    std::string first = "first\n";
    (void)out.WriteWithoutBlocking(first);
    out.Write("second\n");
    out.WaitUntilWritten();
  }
  std::rewind(file);
  char text[32] = {};
  EXPECT_EQ(std::fread(text, 1, sizeof text, file), 13u);
  EXPECT_STREQ(text, "first\nsecond\n");
  std::fclose(file);

  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  OutputStream null_out(null_fd);
  std::string line = "line\n";
  EXPECT_EQ(null_out.WriteWithoutBlocking(line), nullptr);
  EXPECT_EQ(line, "line\n");  // written at once: the caller keeps its buffer
  ::close(null_fd);
}

// A waiting line is moved, never copied: the caller's buffer is handed over.
TEST(OutputStream, AWaitingLineIsMovedIntoTheStream) {
  StalledStream stream(StreamType::kPipe);
  OutputStream out(stream.write_fd());
  const std::string filler = stream.Fill();
  std::string line = Line('m', 64 * 1024);
  const char* const bytes = line.data();
  const std::shared_ptr<QueuedLine> queued = out.WriteWithoutBlocking(line);
  ASSERT_NE(queued, nullptr);
  EXPECT_NE(line.data(), bytes);
  std::atomic<bool> written{false};
  queued->WhenWritten([&] { written = true; });
  EXPECT_FALSE(written);
  const std::string all = stream.Read(filler.size() + 64 * 1024);
  out.WaitUntilWritten();
  EXPECT_TRUE(written);
  EXPECT_EQ(all.substr(filler.size()), Line('m', 64 * 1024));
}

TEST(OutputStream, ShortLinesGoBeforeLongOnesQueuedEarlier) {
  StalledStream stream(StreamType::kPipe);
  OutputStream out(stream.write_fd());
  const std::string filler = stream.Fill();
  std::size_t total = filler.size();
  for (char fill : {'1', '2', '3', '4'}) {
    std::string line = Line(fill, 256 * 1024);
    total += line.size();
    ASSERT_NE(out.WriteWithoutBlocking(line), nullptr);
  }
  std::string honest = "honest\n";
  total += honest.size();
  ASSERT_NE(out.WriteWithoutBlocking(honest), nullptr);
  const std::vector<std::string> lines = SplitLines(stream.Read(total).substr(filler.size()));
  ASSERT_EQ(lines.size(), 5u);
  // At most the long line being written when it came goes first.
  const auto at = std::find(lines.begin(), lines.end(), "honest\n") - lines.begin();
  EXPECT_LE(at, 1);
  out.WaitUntilWritten();
}

TEST(OutputStream, LongLinesAreNotStarvedByShortOnes) {
  StalledStream stream(StreamType::kPipe);
  OutputStream out(stream.write_fd());
  const std::string filler = stream.Fill();
  std::string blocker = Line('b', 64 * 1024);  // another long line, older
  ASSERT_NE(out.WriteWithoutBlocking(blocker), nullptr);
  std::string long_line = Line('L', 8 * 1024);
  std::size_t total = filler.size() + 64 * 1024 + long_line.size();
  ASSERT_NE(out.WriteWithoutBlocking(long_line), nullptr);
  // Short lines enough to keep both long ones waiting for ever if they always went first.
  const std::size_t shorts = 4 * ConsoleLimits::kShortGoFirstBytes / 100;
  for (std::size_t i = 0; i < shorts; ++i) {
    std::string line = Line('s', 100);
    total += line.size();
    (void)out.WriteWithoutBlocking(line);
  }
  const std::vector<std::string> lines = SplitLines(stream.Read(total).substr(filler.size()));
  const auto at = std::find(lines.begin(), lines.end(), Line('L', 8 * 1024)) - lines.begin();
  EXPECT_LT(static_cast<std::size_t>(at), lines.size() - shorts / 4);
  out.WaitUntilWritten();
}

// Once a long line has had its turn, short lines go first again: two long lines never leave one
// after the other while short ones wait.
TEST(OutputStream, AfterALongLineHadItsTurnShortLinesGoFirstAgain) {
  StalledStream stream(StreamType::kPipe);
  OutputStream out(stream.write_fd());
  const std::string filler = stream.Fill();
  std::size_t total = filler.size();
  for (char fill : {'1', '2', '3'}) {
    std::string line = Line(fill, 8 * 1024);
    total += line.size();
    ASSERT_NE(out.WriteWithoutBlocking(line), nullptr);
  }
  // Enough for every long line to wait its turn behind short ones, twice.
  const std::size_t shorts = 5 * ConsoleLimits::kShortGoFirstBytes / 2 / 1000;
  for (std::size_t i = 0; i < shorts; ++i) {
    std::string line = Line('s', 1000);
    total += line.size();
    (void)out.WriteWithoutBlocking(line);
  }
  const std::vector<std::string> lines = SplitLines(stream.Read(total).substr(filler.size()));
  ASSERT_EQ(lines.size(), 3 + shorts);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_FALSE(lines[i - 1].size() > 1000 && lines[i].size() > 1000) << "at line " << i;
  }
  out.WaitUntilWritten();
}

// What the stream did not take of a line begun at once leaves next, once, before every line
// that came after it.
TEST(OutputStream, ALineTakenInPartLeavesItsRestOnceAndFirst) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    StalledStream stream(StreamType::kPipe);
    ::fcntl(stream.write_fd(), F_SETPIPE_SZ, 2 * PIPE_BUF);
    OutputStream out(stream.write_fd());
    const std::string filler = stream.Fill();
    char page[PIPE_BUF];  // read out: one page free, where a part of the line fits
    ASSERT_EQ(::read(stream.read_fd(), page, sizeof page), static_cast<ssize_t>(sizeof page));
    std::string line = Line('L', 3 * PIPE_BUF);
    const std::string whole = line;
    ASSERT_NE(out.WriteWithoutBlocking(line), nullptr);
    std::string after;
    for (char fill : {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}) {
      std::string short_line = Line(fill, 50);
      after += short_line;
      (void)out.WriteWithoutBlocking(short_line);
    }
    const std::size_t rest = filler.size() - PIPE_BUF + whole.size() + after.size();
    const std::string written = stream.Read(rest);
    out.WaitUntilWritten();
    ASSERT_EQ(written.size(), rest);
    EXPECT_EQ(written.substr(filler.size() - PIPE_BUF), whole + after);
  }
}

TEST(OutputStream, WaitingLinesAreBoundInBytesAndShortLinesKeepTheirRoom) {
  StalledStream stream(StreamType::kPipe);
  OutputStream out(stream.write_fd());
  const std::string filler = stream.Fill();
  constexpr std::size_t kLong = std::size_t{4} << 20;
  std::size_t total = filler.size();
  // Lines wait until the long lines' share is full.
  while (ConsoleRoom room = out.TakeRoomFor(kLong)) {
    std::string line = Line('x', kLong);
    total += line.size();
    ASSERT_NE(out.WriteWithoutBlocking(line, std::move(room)), nullptr);
  }
  EXPECT_LE(total - filler.size(), ConsoleLimits::kWaitingBytes);
  std::promise<ConsoleRoom> room;
  out.WhenRoomFor(kLong, [&room](ConsoleRoom given) { room.set_value(std::move(given)); });
  auto got_room = room.get_future();
  EXPECT_EQ(got_room.wait_for(0s), std::future_status::timeout);
  // An honest request's line still has room.
  EXPECT_TRUE(out.TakeRoomFor(200));
  // Once lines leave, the waiting connection gets its room.
  auto read = std::async(std::launch::async, [&] { return stream.Read(total + kLong); });
  ASSERT_EQ(got_room.wait_for(kNeverBlocks), std::future_status::ready);
  std::string line = Line('y', kLong);
  (void)out.WriteWithoutBlocking(line, got_room.get());
  out.WaitUntilWritten();
  EXPECT_EQ(read.get().size(), total + kLong);
}

TEST(OutputStream, WaitUntilWrittenReturnsOnceTheStreamDrains) {
  StalledStream stream(StreamType::kPipe);
  OutputStream out(stream.write_fd());
  const std::string filler = stream.Fill();
  std::string line = Line('w', 1000);
  ASSERT_NE(out.WriteWithoutBlocking(line), nullptr);
  auto waited = std::async(std::launch::async, [&out] { out.WaitUntilWritten(); });
  EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(stream.Read(filler.size() + 1000).size(), filler.size() + 1000);
  EXPECT_EQ(waited.wait_for(kNeverBlocks), std::future_status::ready);
}

// A line in an io thread's ring (ClaimForRing) keeps out every line it could cut until the ring
// is done with it, and no ring line passes a line that waits. The test plays the ring's part.
TEST(OutputStream, ALineInARingIsNeverCutAndNoRingLinePassesAWaitingOne) {
  StalledStream stream(StreamType::kPipe);
  OutputStream out(stream.write_fd());
  const std::string ring_line = Line('r', 100);
  ConsoleRoom in_ring = out.TakeRoomFor(ring_line.size());
  ASSERT_TRUE(out.ClaimForRing(in_ring, ring_line.size()));
  ConsoleRoom other;
  EXPECT_FALSE(out.ClaimForRing(other, PIPE_BUF + 1));  // could be taken in part
  std::string long_line = Line('L', 64 * 1024);
  ASSERT_NE(out.WriteWithoutBlocking(long_line), nullptr);
  EXPECT_FALSE(out.ClaimForRing(other, ring_line.size()));
  pollfd readable{stream.read_fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&readable, 1, 100), 0) << "the long line began before the ring's line";

  ASSERT_EQ(::write(stream.write_fd(), ring_line.data(), ring_line.size()),
            static_cast<ssize_t>(ring_line.size()));
  auto read =
      std::async(std::launch::async, [&] { return stream.Read(ring_line.size() + 64 * 1024); });
  out.RingWriteEnded(std::move(in_ring), false);
  EXPECT_EQ(read.get(), ring_line + Line('L', 64 * 1024));
  out.WaitUntilWritten();

  // A ring's write that took a part of its line: the next line starts on a line of its own.
  ASSERT_TRUE(out.ClaimForRing(in_ring, ring_line.size()));
  ASSERT_EQ(::write(stream.write_fd(), "part", 4), 4);
  out.RingWriteEnded(std::move(in_ring), true);
  EXPECT_FALSE(out.ClaimForRing(in_ring, ring_line.size()));
  std::string next = "next\n";
  (void)out.WriteWithoutBlocking(next);  // after the owed newline, by the writer
  EXPECT_EQ(stream.Read(10), "part\nnext\n");
  out.WaitUntilWritten();
}

// systemd gives a unit's standard output and standard error one stream.
TEST(ConsoleSink, StdoutAndStderrOnOneFileNeverCutEachOthersLines) {
  StalledStream stream(StreamType::kPipe);
  const int err_fd = ::dup(stream.write_fd());
  std::size_t total = 0;
  std::string filler;
  {
    ConsoleSink console(stream.write_fd(), err_fd);
    filler = stream.Fill();
    total = filler.size();
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i) {
      total += 2 * (3 * PIPE_BUF) + 2 * 100;
      writers.emplace_back([&console] {
        std::string out_line = Line('o', 3 * PIPE_BUF);
        std::string err_line = Line('e', 3 * PIPE_BUF);
        std::string short_out = Line('p', 100);
        std::string short_err = Line('q', 100);
        (void)console.OutWithoutBlocking(out_line, {});
        (void)console.ErrWithoutBlocking(err_line);
        (void)console.OutWithoutBlocking(short_out, {});
        (void)console.ErrWithoutBlocking(short_err);
      });
    }
    for (std::thread& writer : writers) writer.join();
    auto read = std::async(std::launch::async, [&] { return stream.Read(total); });
    console.WaitUntilWritten();
    for (const std::string& line : SplitLines(read.get().substr(filler.size()))) {
      ASSERT_TRUE(line == Line(line[0], line.size())) << line.substr(0, 40);
    }
  }
  ::close(err_fd);
}

// Waiting for every line (a stop does) waits for standard error's as well as standard output's.
TEST(ConsoleSink, WaitUntilWrittenWaitsForStandardErrorToo) {
  StalledStream out_stream(StreamType::kPipe);
  StalledStream err_stream(StreamType::kPipe);
  ConsoleSink console(out_stream.write_fd(), err_stream.write_fd());
  const std::string filler = err_stream.Fill();
  std::string report = Line('e', 1000);
  ASSERT_NE(console.ErrWithoutBlocking(report), nullptr);
  auto waited = std::async(std::launch::async, [&console] { console.WaitUntilWritten(); });
  EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(err_stream.Read(filler.size() + 1000).size(), filler.size() + 1000);
  EXPECT_EQ(waited.wait_for(kNeverBlocks), std::future_status::ready);
}

// A full file system cuts a line short; when space returns, the next line must not be glued to
// the fragment, also when lines were lost while it was full (the newline owed among them). The
// file-size limit cuts the same way, in a child of its own.
TEST(OutputStream, ALineAfterAFailedWriteStartsOnALineOfItsOwn) {
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    OutputStream out(::fileno(file));
    out.Write("whole\n");
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    rlimit small = limit;
    small.rlim_cur = 10;
    ::setrlimit(RLIMIT_FSIZE, &small);
    out.Write("cut short by the limit\n");
    out.Write("lost while the file is full\n");
    ::setrlimit(RLIMIT_FSIZE, &limit);
    out.Write("next\n");
    out.WaitUntilWritten();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::rewind(file);
  char text[64] = {};
  const std::size_t n = std::fread(text, 1, sizeof text - 1, file);
  EXPECT_EQ(std::string(text, n), "whole\ncut \nnext\n");
  std::fclose(file);
}

}  // namespace
}  // namespace tallyloom
