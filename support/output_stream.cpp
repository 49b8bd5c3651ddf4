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
}

OutputStream::~OutputStream() {
  {
    std::unique_lock lock(mutex_);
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
                                                               std::size_t reserved) {
  return Offer(text, &text, reserved);
}

std::shared_ptr<QueuedLine> OutputStream::WriteWithoutBlocking(std::string_view text) {
  return Offer(text, nullptr, 0);
}

bool OutputStream::MayWriteShared(std::size_t bytes) const {
  return attempt_.WholeOrNothing(bytes) && !busy_.load(std::memory_order_acquire) &&
         !cut_.load(std::memory_order_relaxed) && !queue_all_.load(std::memory_order_relaxed);
}

std::shared_ptr<QueuedLine> OutputStream::Offer(std::string_view text, std::string* owned,
                                                std::size_t reserved) {
  if (text.empty()) {
    GiveBackRoom(reserved);
    return nullptr;
  }
  // The common case: nothing waits, and a line that leaves whole or not at all needs nobody
  // else kept out (every access-log line of a busy node would otherwise queue on the lock).
  if (MayWriteShared(text.size())) {
    bool done = false;
    {
      std::shared_lock lock(mutex_);
      if (!busy_.load(std::memory_order_relaxed)) {
        std::size_t written = 0;
        const StreamAttempt::Outcome outcome = attempt_.TryWrite(text, written);
        // Failed: the line is dropped, as every failed console write.
        done = outcome == StreamAttempt::Outcome::kWritten ||
               outcome == StreamAttempt::Outcome::kFailed;
      }
    }
    if (done) {
      GiveBackRoom(reserved);
      return nullptr;
    }
  }
  std::shared_ptr<QueuedLine> line;
  std::vector<std::function<void()>> admitted;
  {
    std::unique_lock lock(mutex_);
    if (reserved != 0) {
      // Counted from here on by the line's own size, if it waits.
      waiting_[ShareOf(reserved)].fetch_sub(reserved, std::memory_order_relaxed);
    }
    line = OfferAlone(text, owned);
    if (reserved != 0) admitted = AdmitWaiters();
  }
  for (auto& ready : admitted) ready();
  return line;
}

std::shared_ptr<QueuedLine> OutputStream::OfferAlone(std::string_view text, std::string* owned) {
  std::size_t offset = 0;
  // A line in a ring's hands could land between two parts of this one.
  if (!busy_.load(std::memory_order_relaxed) && !queue_all_.load(std::memory_order_relaxed) &&
      ring_writes_.load(std::memory_order_acquire) == 0) {
    bool try_line = true;
    std::size_t written = 0;
    if (cut_.load(std::memory_order_relaxed)) {
      // Not written now, the newline goes with the line, through the writer.
      try_line = attempt_.TryWrite("\n", written) == StreamAttempt::Outcome::kWritten;
      if (try_line) cut_.store(false, std::memory_order_relaxed);
    }
    if (try_line) {
      switch (attempt_.TryWrite(text, written)) {
        case StreamAttempt::Outcome::kWritten:
          if (written == text.size()) return nullptr;
          offset = written;  // the rest goes before every other line
          break;
        case StreamAttempt::Outcome::kFailed:
          return nullptr;  // dropped, as every failed console write
        case StreamAttempt::Outcome::kWouldBlock:
          break;
        case StreamAttempt::Outcome::kCannotTry:
          queue_all_.store(true, std::memory_order_relaxed);
          break;
      }
    }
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
  entry.share = ShareOf(text.size());
  entry.bytes = text.size();
  entry.line = std::make_shared<QueuedLine>();
  std::shared_ptr<QueuedLine> line = entry.line;
  if (!writer_.joinable()) {
    try {
      writer_ = std::thread([this] { WriterLoop(); });
    } catch (const std::system_error&) {
      // No thread to be had: this caller writes and waits, as it would without the stream's
      // writer. Nothing else waits, since no line could ever be queued.
      WriteAllWaiting(fd_, std::string_view(entry.text).substr(offset));
      return nullptr;
    }
  }
  waiting_[entry.share].fetch_add(entry.bytes, std::memory_order_relaxed);
  if (offset != 0) {
    rest_ = std::move(entry);
  } else {
    (entry.share == kShort ? short_ : long_).push_back(std::move(entry));
  }
  busy_.store(true, std::memory_order_release);
  changed_.notify_all();
  return line;
}

bool OutputStream::RoomLeft(Share share, std::size_t bytes) const {
  const std::size_t share_bytes = share == kShort
                                      ? ConsoleLimits::kShortShare
                                      : ConsoleLimits::kWaitingBytes - ConsoleLimits::kShortShare;
  const std::size_t waiting = waiting_[share].load(std::memory_order_relaxed);
  return waiting == 0 || waiting + bytes <= share_bytes;
}

bool OutputStream::HasRoomFor(std::size_t bytes) const {
  const Share share = ShareOf(bytes);
  // Those already waiting for room go first.
  return room_waiter_count_[share].load(std::memory_order_relaxed) == 0 && RoomLeft(share, bytes);
}

void OutputStream::WhenRoomFor(std::size_t bytes, std::function<void()> ready) {
  const Share share = ShareOf(bytes);
  {
    std::unique_lock lock(mutex_);
    if (!room_waiters_[share].empty() || !RoomLeft(share, bytes)) {
      room_waiters_[share].push_back(RoomWaiter{bytes, std::move(ready)});
      room_waiter_count_[share].fetch_add(1, std::memory_order_relaxed);
      return;
    }
    waiting_[share].fetch_add(bytes, std::memory_order_relaxed);
  }
  ready();
}

void OutputStream::GiveBackRoom(std::size_t bytes) {
  if (bytes == 0) return;
  const Share share = ShareOf(bytes);
  waiting_[share].fetch_sub(bytes, std::memory_order_relaxed);
  if (room_waiter_count_[share].load(std::memory_order_relaxed) == 0) return;
  std::vector<std::function<void()>> admitted;
  {
    std::unique_lock lock(mutex_);
    admitted = AdmitWaiters();
  }
  for (auto& ready : admitted) ready();
}

// Holding mutex_ alone.
std::vector<std::function<void()>> OutputStream::AdmitWaiters() {
  std::vector<std::function<void()>> admitted;
  for (const Share share : {kShort, kLong}) {
    std::deque<RoomWaiter>& waiters = room_waiters_[share];
    while (!waiters.empty() && RoomLeft(share, waiters.front().bytes)) {
      waiting_[share].fetch_add(waiters.front().bytes, std::memory_order_relaxed);
      admitted.push_back(std::move(waiters.front().ready));
      waiters.pop_front();
      room_waiter_count_[share].fetch_sub(1, std::memory_order_relaxed);
    }
  }
  return admitted;
}

bool OutputStream::ClaimForRing(std::size_t bytes) {
  if (!MayWriteShared(bytes)) return false;
  // Shared, as the writes that leave whole or not at all: a line queued meanwhile sets busy_
  // holding mutex_ alone, and then either sees this claim or this sees it.
  std::shared_lock lock(mutex_);
  if (busy_.load(std::memory_order_relaxed)) return false;
  ring_writes_.fetch_add(1, std::memory_order_acq_rel);
  waiting_[ShareOf(bytes)].fetch_add(bytes, std::memory_order_relaxed);
  return true;
}

void OutputStream::RingWriteEnded(std::size_t bytes, bool cut) {
  if (cut) cut_.store(true);
  if (ring_writes_.fetch_sub(1, std::memory_order_acq_rel) == 1 &&
      busy_.load(std::memory_order_acquire)) {
    // The writer may wait for the last of them.
    std::unique_lock lock(mutex_);
    changed_.notify_all();
  }
  GiveBackRoom(bytes);
}

void OutputStream::WaitUntilWritten() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !busy_.load(std::memory_order_relaxed); });
}

// Holding mutex_ alone, with a line waiting.
OutputStream::Entry OutputStream::TakeNext() {
  Entry entry;
  if (rest_) {
    entry = std::move(*rest_);
    rest_.reset();
  } else if (!short_.empty() &&
             (long_.empty() || short_went_first_ < ConsoleLimits::kShortGoFirstBytes)) {
    entry = std::move(short_.front());
    short_.pop_front();
    if (!long_.empty()) short_went_first_ += entry.bytes;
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
    changed_.wait(lock, [this] {
      return stopping_ || (busy_.load(std::memory_order_relaxed) &&
                           ring_writes_.load(std::memory_order_acquire) == 0);
    });
    // Busy means a line waits: it is set by Enqueue and cleared once the queues are empty.
    if (!busy_.load(std::memory_order_relaxed)) return;  // stopping, and everything written
    Entry entry = TakeNext();
    lock.unlock();
    // The line before was cut short by a failed write: this one starts on a line of its own.
    if (cut_.exchange(false)) WriteAllWaiting(fd_, "\n");
    const std::string_view rest = std::string_view(entry.text).substr(entry.offset);
    const std::size_t written = WriteAllWaiting(fd_, rest);
    // A write that failed part-way (a full file system) leaves a fragment: the next line must
    // not be glued to it.
    const bool cut = written != rest.size() && (written != 0 || entry.offset != 0);
    std::string().swap(entry.text);
    lock.lock();
    if (cut) cut_.store(true);
    waiting_[entry.share].fetch_sub(entry.bytes, std::memory_order_relaxed);
    std::vector<std::function<void()>> admitted = AdmitWaiters();
    lock.unlock();
    entry.line->MarkWritten();
    for (auto& ready : admitted) ready();
    lock.lock();
    // Only now: whoever waits for every line to be written (a stop) may tear down what the
    // callbacks above wake.
    busy_.store(rest_ || !short_.empty() || !long_.empty(), std::memory_order_release);
    changed_.notify_all();
  }
}

}  // namespace tallyloom
