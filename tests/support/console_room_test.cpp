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
constexpr std::size_t kShortRoom = ConsoleLimits::kShortLine;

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

// Two threads that go on together, round after round, as close to the same moment as they can.
class StartTogether {
 public:
  void Wait(int& rounds_seen) {
    const int target = 2 * ++rounds_seen;
    arrived_.fetch_add(1);
    while (arrived_.load() < target) std::this_thread::yield();
  }

 private:
  std::atomic<int> arrived_{0};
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
      for (;;) {
        start.Wait(rounds);
        if (stop) return;
        out.WhenRoomFor(1000, waiter.Ready());
        start.Wait(rounds);
      }
    });
    int rounds = 0;
    for (int round = 0; round < kRounds && stranded == 0; ++round) {
      start.Wait(rounds);
      // From before the waiter looks to after it has queued, a little later each round.
      std::atomic<int> delay{round % 512};
      while (delay.fetch_sub(1, std::memory_order_relaxed) > 0) {
      }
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
