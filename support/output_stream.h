// OutputStream: one console stream that never makes a caller wait for its reader. A line leaves
// at once when the stream takes all of it; otherwise it, or what the stream did not take, waits
// for the stream's writer thread, and only the caller whose line waits has to wait.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/stream_attempt.h"

namespace tallyloom {

// What waiting lines may hold. A peer's request of a megabyte makes a line of up to four (each
// byte that is not text is logged as \xNN), and a stream whose reader is slower than the peers
// would otherwise keep every such line of every connection.
struct ConsoleLimits {
  // All lines that wait in one stream together, reservations included; the unit allows 65,536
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
  // line. `reserved`: room taken for this line through WhenRoomFor, given back now.
  std::shared_ptr<QueuedLine> WriteWithoutBlocking(std::string& text, std::size_t reserved = 0);
  // The same for a text the caller keeps: copied only when it must wait.
  std::shared_ptr<QueuedLine> WriteWithoutBlocking(std::string_view text);

  // Whether a line of up to `bytes` may be built now without passing the bound.
  bool HasRoomFor(std::size_t bytes) const;
  // Reserves room for a line of up to `bytes`, then runs ready: at once when there is room,
  // otherwise on the writer thread once enough lines have left. Pass the same `bytes` as
  // `reserved` to the WriteWithoutBlocking that follows.
  void WhenRoomFor(std::size_t bytes, std::function<void()> ready);
  // Gives back room that WhenRoomFor took, for a line that will not be handed over with it.
  void GiveBackRoom(std::size_t bytes);

  // For an io thread that submits its lines to a ring of its own: whether a line of `bytes` may
  // go now as a write of its own to fd(), with nobody kept out while it is in flight. It may
  // when no line waits and a write of that size leaves whole or not at all; the line then counts
  // against the bound, and keeps the writer thread from starting a line that could be cut,
  // until RingWriteEnded. `cut`: the write took only a part of the line.
  bool ClaimForRing(std::size_t bytes);
  void RingWriteEnded(std::size_t bytes, bool cut);
  int fd() const { return fd_; }

  // Returns once no line waits.
  void WaitUntilWritten();

 private:
  enum Share { kShort = 0, kLong = 1 };
  struct Entry {
    std::string text;
    std::size_t offset = 0;  // bytes of text already written
    Share share = kShort;
    std::size_t bytes = 0;  // what it counts against its share
    std::shared_ptr<QueuedLine> line;
  };
  struct RoomWaiter {
    std::size_t bytes;
    std::function<void()> ready;
  };
  static Share ShareOf(std::size_t bytes) {
    return bytes <= ConsoleLimits::kShortLine ? kShort : kLong;
  }
  bool RoomLeft(Share share, std::size_t bytes) const;
  // Whether a line of `bytes` may be written now holding mutex_ shared: it leaves whole or not
  // at all, no line waits and no newline is owed. Checked again under the lock for busy_.
  bool MayWriteShared(std::size_t bytes) const;

  std::shared_ptr<QueuedLine> Offer(std::string_view text, std::string* owned,
                                    std::size_t reserved);
  // Holding mutex_ alone: writes what the stream takes at once and queues the rest.
  std::shared_ptr<QueuedLine> OfferAlone(std::string_view text, std::string* owned);
  // offset: bytes of text already written, so that the rest goes before every other line.
  std::shared_ptr<QueuedLine> Enqueue(std::string_view text, std::string* owned,
                                      std::size_t offset);
  std::vector<std::function<void()>> AdmitWaiters();
  Entry TakeNext();
  void WriterLoop();

  const int fd_;
  const StreamAttempt attempt_;
  // Shared by writers whose line leaves whole or not at all; taken alone for everything else.
  std::shared_mutex mutex_;
  std::condition_variable_any changed_;
  // Lines wait or are being written: nobody else may write now, or a line would be cut.
  std::atomic<bool> busy_{false};
  // A write failed part-way: the next line must start on a line of its own.
  std::atomic<bool> cut_{false};
  // The stream can't be written without blocking: the writer writes every line.
  std::atomic<bool> queue_all_{false};
  // Lines submitted to rings and not yet ended (ClaimForRing).
  std::atomic<std::size_t> ring_writes_{0};
  std::optional<Entry> rest_;  // what the stream did not take of a line begun at once: first
  std::deque<Entry> short_;
  std::deque<Entry> long_;
  std::size_t short_went_first_ = 0;  // short bytes written since the oldest long line waits
  std::atomic<std::size_t> waiting_[2] = {0, 0};  // per share, reservations included
  std::deque<RoomWaiter> room_waiters_[2];
  std::atomic<std::size_t> room_waiter_count_[2] = {0, 0};
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace tallyloom
