// OutputStream: one console stream that never makes a caller wait for its reader. A line leaves
// at once when the stream takes all of it; otherwise it, or what the stream did not take, waits
// for the stream's writer thread, and only the caller whose line waits has to wait.
//
// Who may write, and when. A line leaves one of two ways: through the gate, many at a time, when
// one write of its size leaves whole or not at all (a pipe's up to PIPE_BUF, /dev/null); or
// alone, with the gate closed and nobody in it, when a write could take a part of it.
//
//   gate_                     | who writes                        | how
//   --------------------------+-----------------------------------+----------------------------
//   open: no line waits, no   | any number of callers whose line  | one write that never
//   newline is owed, the      | leaves whole or not at all, each  | blocks, at once
//   stream can be tried       | counted in the gate meanwhile     | (WriteWithoutBlocking), or
//                             |                                   | a ring's (ClaimForRing
//                             |                                   | until RingWriteEnded)
//   closed by a caller that   | that caller alone, holding mutex_ | one write that never
//   found it open and empty   |                                   | blocks; what it left waits,
//                             |                                   | first
//   closed: lines wait, a     | the writer thread alone, once the | blocking writes, the owed
//   newline is owed, or the   | gate is empty                     | newline first; it opens the
//   stream can't be tried     |                                   | gate once nothing waits
//
// A caller that finds the gate closed, or whose write would block, takes mutex_ and either writes
// alone or queues its line. Room is counted apart from who writes: a line that waits or is in a
// ring counts against its share of ConsoleLimits until it has left.
//
//   field                 | changed                           | means
//   ----------------------+-----------------------------------+-----------------------------------
//   gate_                 | by anyone without a lock; kClosed | whole-or-nothing writes in flight
//                         | only holding mutex_               | (at once or in rings), and kClosed
//   room_[share]          | by anyone without a lock; the     | bytes counted against the share
//                         | waiters bit only holding mutex_   | (rooms held, waiting lines), and
//                         |                                   | kWaiters while someone waits
//   room_waiters_[share]  | holding mutex_                    | who waits for room, oldest first
//   rest_, short_, long_  | holding mutex_                    | the waiting lines; rest_: what the
//                         |                                   | stream left of a line begun alone
//   short_went_first_     | holding mutex_                    | short bytes written ahead of the
//                         |                                   | oldest waiting long line
//   writing_              | holding mutex_                    | the writer thread has a line in
//                         |                                   | hand, until its callbacks have run
//   newline_owed_         | holding mutex_                    | a write took a part of a line: the
//                         |                                   | next line starts with a newline
//   queue_all_            | holding mutex_                    | the stream can't be written
//                         |                                   | without blocking
//
// Room goes back only through ConsoleRoom, and who gets it is decided in one step: taking room
// without the lock counts it and looks, in one read-modify-write, at what was there: it succeeds
// only while kWaiters is clear and the room fits, and is given back otherwise; a caller that must
// wait sets kWaiters, holding mutex_, in a compare-and-swap that fails if the count changed
// meanwhile; and whoever gives room back while kWaiters is set admits, holding mutex_, every
// waiter that now fits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "support/console_room.h"
#include "support/stream_attempt.h"

namespace tallyloom {

// What waiting lines may hold. A peer's request of a megabyte makes a line of up to four (each
// byte that is not text is logged as \xNN), and a stream whose reader is slower than the peers
// would otherwise keep every such line of every connection.
struct ConsoleLimits {
  // All lines that wait in one stream together, rooms included; the unit allows 65,536
  // connections, so the bound can't be per connection. A line larger than the bound still
  // leaves, alone.
  static constexpr std::size_t kWaitingBytes = std::size_t{16} << 20;
  // Lines up to this size are short: an ordinary request's line is about a hundred bytes.
  static constexpr std::size_t kShortLine = 1024;
  // The part of kWaitingBytes kept for short lines, so that peers that make long lines never
  // take the room of an honest request's line.
  static constexpr std::size_t kShortShare = std::size_t{1} << 20;
  // Short lines go before waiting long ones, so that an honest line waits for the line being
  // written and not for every long one queued before it; once short lines of this many bytes
  // went first, the oldest long line goes next, so long lines are never starved.
  static constexpr std::size_t kShortGoFirstBytes = std::size_t{1} << 20;
};

// A line that waits for its stream: written, whole and once, by the stream's writer thread.
class QueuedLine {
 public:
  // Runs done once the line has been written (or dropped by a failed write): at once when it
  // already has, otherwise on the writer thread.
  void WhenWritten(std::function<void()> done);

 private:
  friend class OutputStream;
  void MarkWritten();

  std::mutex mutex_;
  bool written_ = false;
  std::function<void()> done_;
};

class OutputStream {
 public:
  explicit OutputStream(int fd);
  ~OutputStream();  // waits until every waiting line is written: drain a stalled stream first
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  // Blocks until text is written, for threads that may wait (start-up, pages, the fatal line).
  void Write(std::string_view text);
  // Writes text now if the stream takes it, leaving the string as it is, and returns nullptr;
  // otherwise moves it (or what was not written of it) into the stream and returns the waiting
  // line, which then counts against the bound by its own size. `room`: what was taken for the
  // line; it goes back once the line has been written or has begun to wait.
  std::shared_ptr<QueuedLine> WriteWithoutBlocking(std::string& text, ConsoleRoom room = {});
  // The same for a text the caller keeps: copied only when it must wait.
  std::shared_ptr<QueuedLine> WriteWithoutBlocking(std::string_view text);

  // Room for a line of up to `bytes`, when there is some now and nobody waits for room before
  // this caller; otherwise no room (wait with WhenRoomFor).
  ConsoleRoom TakeRoomFor(std::size_t bytes);
  // Hands room for a line of up to `bytes` to ready: at once when there is some, otherwise on
  // whichever thread gives back enough, after the callers that waited before. A ready that is
  // dropped unrun (the stream destroyed first) holds no room.
  void WhenRoomFor(std::size_t bytes, std::function<void(ConsoleRoom)> ready);

  // For an io thread that submits its lines to a ring of its own: whether a line of `bytes` may
  // go now as a write of its own to fd(), through the gate. It may when the gate is open and a
  // write of that size leaves whole or not at all; the room (taken here when empty) then also
  // holds the gate, until RingWriteEnded. `cut`: the write took only a part of the line.
  bool ClaimForRing(ConsoleRoom& room, std::size_t bytes);
  void RingWriteEnded(ConsoleRoom room, bool cut);
  int fd() const { return fd_; }

  // Returns once no line waits (lines in rings aside).
  void WaitUntilWritten();

 private:
  friend class ConsoleRoom;
  enum Share { kShort = 0, kLong = 1 };
  struct Entry {
    std::string text;
    std::size_t offset = 0;  // bytes of text already written
    ConsoleRoom room;        // the line's own size, in its share
    std::shared_ptr<QueuedLine> line;
  };
  struct RoomWaiter {
    std::size_t bytes;
    std::function<void(ConsoleRoom)> ready;
  };
  // A list, so that admitting waiters moves them out without allocating: room comes back in
  // destructors.
  using RoomWaiters = std::list<RoomWaiter>;
  static constexpr std::uint32_t kClosed = std::uint32_t{1} << 31;
  static constexpr std::size_t kWaiters = ~(~std::size_t{0} >> 1);

  static Share ShareOf(std::size_t bytes) {
    return bytes <= ConsoleLimits::kShortLine ? kShort : kLong;
  }
  static bool Fits(Share share, std::size_t counted, std::size_t bytes);

  // The gate (see the table above).
  bool EnterGate();
  void LeaveGate();
  void CloseOrOpenGate();  // holding mutex_: closed while anyone but the gate's writers may write
  bool GateEmpty() const { return (gate_.load(std::memory_order_acquire) & ~kClosed) == 0; }

  // Room (see ConsoleRoom).
  ConsoleRoom CountedRoom(std::size_t bytes);  // counted whatever the bound: the line exists
  void GiveBack(std::size_t bytes);
  RoomWaiters AdmitWaiters(Share share);  // holding mutex_; their room is counted

  std::shared_ptr<QueuedLine> Offer(std::string_view text, std::string* owned, ConsoleRoom room);
  // Holding mutex_: writes alone what the stream takes at once, and queues the rest.
  std::shared_ptr<QueuedLine> OfferAlone(std::string_view text, std::string* owned);
  // offset: bytes of text already written, so that the rest goes before every other line.
  std::shared_ptr<QueuedLine> Enqueue(std::string_view text, std::string* owned,
                                      std::size_t offset);
  bool HasWaitingLines() const { return rest_ || !short_.empty() || !long_.empty(); }
  Entry TakeNext();
  void WriterLoop();
  // Writes entry (after the owed newline); returns whether a newline is owed after it.
  bool WriteEntry(const Entry& entry, bool newline_owed);

  const int fd_;
  const StreamAttempt attempt_;
  // Whole-or-nothing writes in flight (the low bits) and kClosed; one word, so that a writer
  // enters only an open gate and whoever closes it sees every writer still in it. The words
  // every line changes share a cache line, apart from what is only read and from the lock.
  alignas(64) std::atomic<std::uint32_t> gate_{0};
  std::atomic<std::size_t> room_[2] = {0, 0};  // bytes counted per share, and kWaiters
  alignas(64) std::mutex mutex_;
  std::condition_variable changed_;
  RoomWaiters room_waiters_[2];
  std::optional<Entry> rest_;  // what the stream did not take of a line begun at once: first
  std::deque<Entry> short_;
  std::deque<Entry> long_;
  std::size_t short_went_first_ = 0;  // short bytes written since the oldest long line waits
  bool writing_ = false;
  bool newline_owed_ = false;
  bool queue_all_ = false;
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace tallyloom
