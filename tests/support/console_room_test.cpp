// The console's room: what a line takes of the bound on waiting lines before it is built, given
// back once on every path, and handed to whoever waits for it as soon as it fits.
#include "support/console_room.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/output_stream.h"
#include "tests/testing/stalled_streams.h"

namespace tallyloom {
namespace {

using test::StalledStream;
using test::StreamType;

constexpr std::size_t kShortShare = ConsoleLimits::kShortShare;
constexpr std::size_t kLongShare = ConsoleLimits::kWaitingBytes - ConsoleLimits::kShortShare;
constexpr std::size_t kShortRoom = ConsoleLimits::kShortLine;
constexpr std::size_t kLongRoom = std::size_t{64} << 10;

std::string Line(char fill, std::size_t size) { return std::string(size - 1, fill) + "\n"; }

// How many rooms of `bytes` the stream hands out now; all of them go back again.
std::size_t RoomsLeft(OutputStream& out, std::size_t bytes) {
  std::vector<ConsoleRoom> taken;
  while (ConsoleRoom room = out.TakeRoomFor(bytes)) taken.push_back(std::move(room));
  return taken.size();
}

// Holds rooms of `bytes` until the share of lines of that size is full.
std::vector<ConsoleRoom> FillShare(OutputStream& out, std::size_t bytes) {
  std::vector<ConsoleRoom> held;
  while (ConsoleRoom room = out.TakeRoomFor(bytes)) held.push_back(std::move(room));
  return held;
}

// A waiter for room, as a connection is: it keeps what it is handed.
struct Waiter {
  std::function<void(ConsoleRoom)> Ready() {
    return [this](ConsoleRoom given) { room = std::move(given); };
  }
  ConsoleRoom room;
};

// Every path a line leaves by gives its room back, and only once: a room kept, or given back
// twice, would shrink or break the bounds for good.
TEST(ConsoleRoom, ALineGivesBackItsRoomOnceOnEveryPath) {
  struct Case {
    const char* label;
    std::size_t room;
    std::function<void(OutputStream&, StalledStream&, ConsoleRoom)> hand_over;
  };
  const std::vector<Case> cases = {
      {"written at once, others may write meanwhile", kShortRoom,
       [](OutputStream& out, StalledStream&, ConsoleRoom room) {
         std::string line = Line('a', 100);
         EXPECT_EQ(out.WriteWithoutBlocking(line, std::move(room)), nullptr);
       }},
      {"written at once, alone", kLongRoom,
       [](OutputStream& out, StalledStream&, ConsoleRoom room) {
         std::string line = Line('b', 2 * PIPE_BUF);  // more than a pipe writes whole
         EXPECT_EQ(out.WriteWithoutBlocking(line, std::move(room)), nullptr);
       }},
      {"through a ring", kShortRoom,
       [](OutputStream& out, StalledStream& stream, ConsoleRoom room) {
         const std::string line = Line('r', 100);
         ASSERT_TRUE(out.ClaimForRing(room, line.size()));
         ASSERT_EQ(::write(stream.write_fd(), line.data(), line.size()),
                   static_cast<ssize_t>(line.size()));
         out.RingWriteEnded(std::move(room), false);
       }},
      {"after waiting for the stream", kShortRoom,
       [](OutputStream& out, StalledStream& stream, ConsoleRoom room) {
         const std::string filler = stream.Fill();
         std::string line = Line('w', 100);
         EXPECT_NE(out.WriteWithoutBlocking(line, std::move(room)), nullptr);
         EXPECT_EQ(stream.Read(filler.size() + 100).size(), filler.size() + 100);
         out.WaitUntilWritten();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StalledStream stream(StreamType::kPipe);
    ::fcntl(stream.write_fd(), F_SETPIPE_SZ, 4 * PIPE_BUF);
    OutputStream out(stream.write_fd());
    const std::size_t short_rooms = RoomsLeft(out, kShortRoom);
    const std::size_t long_rooms = RoomsLeft(out, kLongRoom);
    ASSERT_EQ(short_rooms, kShortShare / kShortRoom);
    ASSERT_EQ(long_rooms, kLongShare / kLongRoom);
    c.hand_over(out, stream, out.TakeRoomFor(c.room));
    EXPECT_EQ(RoomsLeft(out, kShortRoom), short_rooms);
    EXPECT_EQ(RoomsLeft(out, kLongRoom), long_rooms);
  }
}

// Room that comes back goes to every waiter that now fits, oldest first, and to no other: from
// a room dropped, and from a line that waits with less than the room it was given.
TEST(ConsoleRoom, RoomGivenBackAdmitsEveryWaiterThatNowFits) {
  StalledStream stream(StreamType::kPipe);
  OutputStream out(stream.write_fd());
  {
    std::vector<ConsoleRoom> held = FillShare(out, kShortRoom);
    Waiter waiters[4];
    for (Waiter& waiter : waiters) out.WhenRoomFor(300, waiter.Ready());
    for (Waiter& waiter : waiters) ASSERT_FALSE(waiter.room);
    held.pop_back();  // 1,024 bytes: three of 300 fit, the fourth does not
    EXPECT_TRUE(waiters[0].room);
    EXPECT_TRUE(waiters[1].room);
    EXPECT_TRUE(waiters[2].room);
    EXPECT_FALSE(waiters[3].room);
    held.clear();
    EXPECT_TRUE(waiters[3].room);
  }
  const std::string filler = stream.Fill();
  {
    std::vector<ConsoleRoom> held = FillShare(out, kShortRoom);
    ConsoleRoom line_room = std::move(held.back());
    held.pop_back();
    Waiter waiters[4];
    for (Waiter& waiter : waiters) out.WhenRoomFor(300, waiter.Ready());
    // The line waits with its own 100 bytes; the 924 it was not using go to three waiters.
    std::string line = Line('q', 100);
    ASSERT_NE(out.WriteWithoutBlocking(line, std::move(line_room)), nullptr);
    EXPECT_TRUE(waiters[0].room);
    EXPECT_TRUE(waiters[1].room);
    EXPECT_TRUE(waiters[2].room);
    EXPECT_FALSE(waiters[3].room);
  }
  EXPECT_EQ(stream.Read(filler.size() + 100).size(), filler.size() + 100);
  out.WaitUntilWritten();
}

// A share holds exactly its bytes: the last room that fills it to the byte is handed out.
TEST(ConsoleRoom, TheBoundIsInclusive) {
  struct Case {
    const char* label;
    std::size_t room;        // of the last line
    std::size_t held_rooms;  // the share is filled with these first...
    std::size_t held_room;
    std::size_t held_rest;  // ...and one room of this
  };
  const Case cases[] = {
      {"short lines", 300, kShortShare / kShortRoom - 1, kShortRoom, kShortRoom - 300},
      {"long lines", 2000, 0, 0, kLongShare - 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StalledStream stream(StreamType::kPipe);
    OutputStream out(stream.write_fd());
    std::vector<ConsoleRoom> held;
    for (std::size_t i = 0; i < c.held_rooms; ++i) held.push_back(out.TakeRoomFor(c.held_room));
    held.push_back(out.TakeRoomFor(c.held_rest));
    for (const ConsoleRoom& room : held) ASSERT_TRUE(room);
    ConsoleRoom last = out.TakeRoomFor(c.room);
    EXPECT_TRUE(last);
    EXPECT_FALSE(out.TakeRoomFor(c.room));
  }
}

// Two threads that go on together, round after round, as close to the same moment as they can:
// spinning, and only after a while giving the core up (a busy machine of two cores).
class StartTogether {
 public:
  void Wait(int& rounds_seen) {
    const int target = 2 * ++rounds_seen;
    arrived_.fetch_add(1);
    for (int spins = 0; arrived_.load() < target; ++spins) {
      if (spins > 1000) std::this_thread::yield();
    }
  }

 private:
  std::atomic<int> arrived_{0};
};

// Busy for a number of steps that varies from round to round (a fixed sequence), so that one
// thread's step lands at every point of the other's.
class Jitter {
 public:
  explicit Jitter(unsigned seed) : state_(seed) {}
  void Spin() {
    state_ = state_ * 1103515245u + 12345u;
    std::atomic<unsigned> steps{(state_ >> 8) % 256};
    while (steps.fetch_sub(1, std::memory_order_relaxed) > 0) {
    }
  }

 private:
  unsigned state_;
};

// One caller finds no room and starts to wait while another gives room back: however the two
// interleave, the waiter is let in, and lines after it are not held up behind a waiter that
// nobody will ever wake.
TEST(ConsoleRoom, RoomGivenBackWhileACallerStartsToWaitLetsItIn) {
  constexpr int kRounds = 20000;
  Waiter waiter;
  int stranded = 0;
  StalledStream stream(StreamType::kPipe);
  {
    OutputStream out(stream.write_fd());
    std::vector<ConsoleRoom> held = FillShare(out, kShortRoom);
    ASSERT_EQ(held.size(), kShortShare / kShortRoom);
    StartTogether start;
    std::atomic<bool> stop{false};
    std::thread waiting([&] {
      int rounds = 0;
      Jitter jitter(7);
      for (;;) {
        start.Wait(rounds);
        if (stop) return;
        jitter.Spin();
        out.WhenRoomFor(1000, waiter.Ready());
        start.Wait(rounds);
      }
    });
    int rounds = 0;
    Jitter jitter(1);
    for (int round = 0; round < kRounds && stranded == 0; ++round) {
      start.Wait(rounds);
      jitter.Spin();
      held.back().GiveBack();
      start.Wait(rounds);
      if (!waiter.room) {
        ++stranded;
        break;
      }
      waiter.room.GiveBack();
      held.back() = out.TakeRoomFor(kShortRoom);
      ASSERT_TRUE(held.back()) << "round " << round;
    }
    stop = true;
    start.Wait(rounds);
    waiting.join();
    held.clear();  // lets a stranded waiter in before the stream goes
    waiter.room.GiveBack();
  }
  EXPECT_EQ(stranded, 0);
}

}  // namespace
}  // namespace tallyloom
