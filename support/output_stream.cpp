// A console stream: lines at once when the stream takes them, a writer thread for the rest.
#include "support/output_stream.h"

#include <future>
#include <system_error>
#include <utility>

namespace tallyloom {

void QueuedLine::WhenWritten(std::function<void()> done) {
  {
    std::lock_guard lock(mutex_);
    if (!written_) {
      done_ = std::move(done);
      return;
    }
  }
  done();
}

void QueuedLine::MarkWritten() {
  std::function<void()> done;
  {
    std::lock_guard lock(mutex_);
    written_ = true;
    done = std::move(done_);
  }
  if (done) done();
}

OutputStream::OutputStream(int fd) : fd_(fd), attempt_(fd) {
  queue_all_ = attempt_.kind() == StreamKind::kQueueAll;
  CloseOrOpenGate();
}

OutputStream::~OutputStream() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void OutputStream::Write(std::string_view text) {
  const std::shared_ptr<QueuedLine> queued = WriteWithoutBlocking(text);
  if (queued == nullptr) return;
  std::promise<void> written;
  queued->WhenWritten([&written] { written.set_value(); });
  written.get_future().wait();
}

std::shared_ptr<QueuedLine> OutputStream::WriteWithoutBlocking(std::string& text,
                                                               ConsoleRoom room) {
  return Offer(text, &text, std::move(room));
}

std::shared_ptr<QueuedLine> OutputStream::WriteWithoutBlocking(std::string_view text) {
  return Offer(text, nullptr, ConsoleRoom());
}

// In first and out again when closed: one read-modify-write in the common case, where a load
// before it would fetch the word twice from the other io threads' caches.
bool OutputStream::EnterGate() {
  if ((gate_.fetch_add(1, std::memory_order_acquire) & kClosed) == 0) return true;
  LeaveGate();
  return false;
}

void OutputStream::LeaveGate() {
  if (gate_.fetch_sub(1, std::memory_order_release) != (kClosed | 1)) return;
  // The last writer out of a closed gate: the writer thread may be waiting for it.
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

void OutputStream::CloseOrOpenGate() {
  if (writing_ || HasWaitingLines() || newline_owed_ || queue_all_) {
    gate_.fetch_or(kClosed, std::memory_order_relaxed);
  } else {
    gate_.fetch_and(~kClosed, std::memory_order_release);
  }
}

bool OutputStream::Fits(Share share, std::size_t counted, std::size_t bytes) {
  const std::size_t share_bytes = share == kShort
                                      ? ConsoleLimits::kShortShare
                                      : ConsoleLimits::kWaitingBytes - ConsoleLimits::kShortShare;
  return counted == 0 || counted + bytes <= share_bytes;
}

// Counted first and given back when it does not fit, as the gate is entered. Those already
// waiting for room go first; one that the count kept out meanwhile is let in by the give-back.
ConsoleRoom OutputStream::TakeRoomFor(std::size_t bytes) {
  const Share share = ShareOf(bytes);
  const std::size_t before = room_[share].fetch_add(bytes, std::memory_order_relaxed);
  if ((before & kWaiters) == 0 && Fits(share, before, bytes)) return ConsoleRoom(this, bytes);
  GiveBack(bytes);
  return {};
}

void OutputStream::WhenRoomFor(std::size_t bytes, std::function<void(ConsoleRoom)> ready) {
  const Share share = ShareOf(bytes);
  RoomWaiters waiter;
  waiter.push_back(RoomWaiter{bytes, std::move(ready)});  // before any room is counted
  {
    std::lock_guard lock(mutex_);
    std::size_t seen = room_[share].load(std::memory_order_relaxed);
    for (;;) {
      if ((seen & kWaiters) == 0 && Fits(share, seen, bytes)) {
        if (room_[share].compare_exchange_weak(seen, seen + bytes, std::memory_order_relaxed)) {
          break;
        }
      } else if (room_[share].compare_exchange_weak(seen, seen | kWaiters,
                                                    std::memory_order_relaxed)) {
        // Room that comes back from now on sees kWaiters and admits this waiter; room that came
        // back before made the exchange fail, and the loop looks again.
        room_waiters_[share].splice(room_waiters_[share].end(), waiter);
        return;
      }
    }
  }
  waiter.front().ready(ConsoleRoom(this, bytes));
}

ConsoleRoom OutputStream::CountedRoom(std::size_t bytes) {
  room_[ShareOf(bytes)].fetch_add(bytes, std::memory_order_relaxed);
  return ConsoleRoom(this, bytes);
}

void OutputStream::GiveBack(std::size_t bytes) {
  const Share share = ShareOf(bytes);
  if ((room_[share].fetch_sub(bytes, std::memory_order_relaxed) & kWaiters) == 0) return;
  RoomWaiters admitted;
  {
    std::lock_guard lock(mutex_);
    admitted = AdmitWaiters(share);
  }
  for (RoomWaiter& waiter : admitted) {
    try {
      waiter.ready(ConsoleRoom(this, waiter.bytes));
    } catch (...) {
      // No memory to pass the room on with: this waiter's wake-up is lost and its room comes
      // back; room is given back in destructors, which must not throw.
    }
  }
}

OutputStream::RoomWaiters OutputStream::AdmitWaiters(Share share) {
  RoomWaiters& waiters = room_waiters_[share];
  RoomWaiters admitted;
  while (!waiters.empty()) {
    const std::size_t bytes = waiters.front().bytes;
    std::size_t seen = room_[share].load(std::memory_order_relaxed);
    do {
      if (!Fits(share, seen & ~kWaiters, bytes)) return admitted;
    } while (!room_[share].compare_exchange_weak(seen, seen + bytes, std::memory_order_relaxed));
    admitted.splice(admitted.end(), waiters, waiters.begin());
  }
  room_[share].fetch_and(~kWaiters, std::memory_order_relaxed);
  return admitted;
}

std::shared_ptr<QueuedLine> OutputStream::Offer(std::string_view text, std::string* owned,
                                                ConsoleRoom room) {
  if (text.empty()) return nullptr;
  // The common case: a line that leaves whole or not at all needs nobody kept out (every
  // access-log line of a busy node would otherwise queue on the lock).
  if (attempt_.WholeOrNothing(text.size()) && EnterGate()) {
    std::size_t written = 0;
    const StreamAttempt::Outcome outcome = attempt_.TryWrite(text, written);
    LeaveGate();
    // Failed: the line is dropped, as every failed console write.
    if (outcome == StreamAttempt::Outcome::kWritten || outcome == StreamAttempt::Outcome::kFailed) {
      return nullptr;
    }
  }
  std::shared_ptr<QueuedLine> line;
  {
    std::lock_guard lock(mutex_);
    line = OfferAlone(text, owned);
  }
  room.GiveBack();  // a waiting line holds room of its own size, counted when it was queued
  return line;
}

std::shared_ptr<QueuedLine> OutputStream::OfferAlone(std::string_view text, std::string* owned) {
  std::uint32_t open_and_empty = 0;
  // Closed, or whole-or-nothing writes in flight (a ring's lasts a turn): the line waits.
  if (!gate_.compare_exchange_strong(open_and_empty, kClosed, std::memory_order_acquire)) {
    return Enqueue(text, owned, 0);
  }
  std::size_t written = 0;
  std::size_t offset = 0;
  switch (attempt_.TryWrite(text, written)) {
    case StreamAttempt::Outcome::kWritten:
      if (written == text.size()) {
        CloseOrOpenGate();
        return nullptr;
      }
      offset = written;  // the rest goes before every other line
      break;
    case StreamAttempt::Outcome::kFailed:
      CloseOrOpenGate();
      return nullptr;  // dropped, as every failed console write
    case StreamAttempt::Outcome::kWouldBlock:
      break;
    case StreamAttempt::Outcome::kCannotTry:
      queue_all_ = true;
      break;
  }
  return Enqueue(text, owned, offset);
}

std::shared_ptr<QueuedLine> OutputStream::Enqueue(std::string_view text, std::string* owned,
                                                  std::size_t offset) {
  Entry entry;
  if (owned != nullptr) {
    entry.text = std::move(*owned);  // never copied: a waiting line may be megabytes
  } else {
    entry.text.assign(text);
  }
  entry.offset = offset;
  entry.line = std::make_shared<QueuedLine>();
  std::shared_ptr<QueuedLine> line = entry.line;
  if (!writer_.joinable()) {
    try {
      writer_ = std::thread([this] { WriterLoop(); });
    } catch (const std::system_error&) {
      // No thread to be had: this caller writes and waits, as it would without the stream's
      // writer. Nothing else waits, since no line could ever be queued.
      WriteAllWaiting(fd_, std::string_view(entry.text).substr(offset));
      CloseOrOpenGate();
      return nullptr;
    }
  }
  const std::size_t bytes = entry.text.size();
  Entry* queued = nullptr;
  if (offset != 0) {
    queued = &rest_.emplace(std::move(entry));
  } else {
    std::deque<Entry>& queue = ShareOf(bytes) == kShort ? short_ : long_;
    queued = &queue.emplace_back(std::move(entry));
  }
  queued->room = CountedRoom(bytes);  // only once queued: a room dropped here would need mutex_
  CloseOrOpenGate();
  changed_.notify_all();
  return line;
}

bool OutputStream::ClaimForRing(ConsoleRoom& room, std::size_t bytes) {
  if (!attempt_.WholeOrNothing(bytes) || !EnterGate()) return false;
  // A line whose room went back early (a failure report went first) counts from now on.
  if (!room) room = CountedRoom(bytes);
  room.held_ |= ConsoleRoom::kInRing;
  return true;
}

void OutputStream::RingWriteEnded(ConsoleRoom room, bool cut) {
  if (cut) {
    // Owed before the gate is left, so that no line can begin in between.
    std::lock_guard lock(mutex_);
    newline_owed_ = true;
    CloseOrOpenGate();
  }
  room.GiveBack();  // and the gate
}

void OutputStream::WaitUntilWritten() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !writing_ && !HasWaitingLines(); });
}

// Holding mutex_, with a line waiting.
OutputStream::Entry OutputStream::TakeNext() {
  Entry entry;
  if (rest_) {
    entry = std::move(*rest_);
    rest_.reset();
  } else if (!short_.empty() &&
             (long_.empty() || short_went_first_ < ConsoleLimits::kShortGoFirstBytes)) {
    entry = std::move(short_.front());
    short_.pop_front();
    if (!long_.empty()) short_went_first_ += entry.text.size();
  } else {
    entry = std::move(long_.front());
    long_.pop_front();
    short_went_first_ = 0;
  }
  return entry;
}

void OutputStream::WriterLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // A line waits until the gate's writers are out: one of theirs could land inside it.
    changed_.wait(lock, [this] { return HasWaitingLines() ? GateEmpty() : stopping_; });
    if (!HasWaitingLines()) return;  // stopping, and everything written
    Entry entry = TakeNext();
    writing_ = true;
    const bool newline_owed = newline_owed_;
    lock.unlock();
    const bool owed_after = WriteEntry(entry, newline_owed);
    std::string().swap(entry.text);
    entry.room.GiveBack();  // admits waiters that now fit; their callbacks run here
    entry.line->MarkWritten();
    lock.lock();
    newline_owed_ = owed_after;
    // Only now: whoever waits for every line to be written (a stop) may tear down what the
    // callbacks above wake.
    writing_ = false;
    CloseOrOpenGate();
    changed_.notify_all();
  }
}

bool OutputStream::WriteEntry(const Entry& entry, bool newline_owed) {
  // A write that failed part-way (a full file system) left a fragment: no line may follow it
  // before a newline has, or the two would read as one. Until then lines are dropped, as the
  // write that cut the fragment dropped the rest of its own.
  if (newline_owed && WriteAllWaiting(fd_, "\n") != 1) return true;
  const std::string_view rest = std::string_view(entry.text).substr(entry.offset);
  const std::size_t written = WriteAllWaiting(fd_, rest);
  return written != rest.size() && (written != 0 || entry.offset != 0);
}

}  // namespace tallyloom
