// Console writers: the real file descriptors and a capturing one for tests.
#include "support/console_sink.h"

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <system_error>

namespace tallyloom {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // The console is best effort: a lost line must never stop the node.
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

namespace {

// WriteAll for the writer thread, which may wait: a stream that someone made non-blocking is
// waited for instead of losing the line.
void WriteAllWaiting(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n >= 0) {
      text.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return;
    pollfd ready{fd, POLLOUT, 0};
    (void)::poll(&ready, 1, -1);
  }
}

enum class Attempt { kWritten, kWouldBlock, kCannotTry };

// One write that never blocks. A text of at most PIPE_BUF bytes leaves a pipe whole or not at
// all, and so does it a local stream socket (one buffer each).
Attempt WriteIfItFits(int fd, std::string_view text) {
  iovec piece{const_cast<char*>(text.data()), text.size()};
  for (;;) {
    const ssize_t n = ::pwritev2(fd, &piece, 1, -1, RWF_NOWAIT);
    if (n >= 0) {
      // Only a stream that splits small writes leaves a rest: it follows at once.
      if (static_cast<std::size_t>(n) < text.size()) WriteAll(fd, text.substr(n));
      return Attempt::kWritten;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return Attempt::kWouldBlock;
    if (errno == EOPNOTSUPP) return Attempt::kCannotTry;
    return Attempt::kWritten;  // failed: the line is dropped, as every failed console write
  }
}

}  // namespace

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

OutputStream::~OutputStream() {
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
  }
  queue_changed_.notify_all();
  if (writer_.joinable()) writer_.join();
}

OutputStream::Kind OutputStream::KindOfStream() {
  Kind kind = kind_.load(std::memory_order_relaxed);
  if (kind != Kind::kUnknown) return kind;
  struct stat about {};
  const bool may_block =
      ::fstat(fd_, &about) == 0 && (S_ISFIFO(about.st_mode) || S_ISSOCK(about.st_mode));
  kind = may_block ? Kind::kMayBlock : Kind::kDirect;
  kind_.store(kind, std::memory_order_relaxed);
  return kind;
}

void OutputStream::Write(std::string_view text) {
  if (KindOfStream() == Kind::kDirect) {
    // The kernel splits a text longer than PIPE_BUF and interleaves the pieces with other
    // threads' writes, and concurrent requests' lines must never mix. A text of at most
    // PIPE_BUF bytes leaves in one write that is never split, so such texts only share the
    // lock (every access-log line of a busy node would otherwise queue on it); a longer one
    // holds it alone.
    if (text.size() <= PIPE_BUF) {
      std::shared_lock lock(mutex_);
      WriteAll(fd_, text);
    } else {
      std::unique_lock lock(mutex_);
      WriteAll(fd_, text);
    }
    return;
  }
  const std::shared_ptr<QueuedLine> queued = WriteWithoutBlocking(text);
  if (queued == nullptr) return;
  std::promise<void> written;
  queued->WhenWritten([&written] { written.set_value(); });
  written.get_future().wait();
}

std::shared_ptr<QueuedLine> OutputStream::WriteWithoutBlocking(std::string_view text) {
  const Kind kind = KindOfStream();
  if (kind == Kind::kDirect) {
    Write(text);
    return nullptr;
  }
  // A longer line goes to the writer thread, which writes it in one blocking write(2): tried
  // here, a pipe could take part of it, and the rest would have to wait behind nobody else's.
  if (kind == Kind::kMayBlock && text.size() <= PIPE_BUF) {
    std::shared_lock lock(mutex_);
    // Lines that wait go first: nothing overtakes them.
    if (unwritten_ == 0) {
      switch (WriteIfItFits(fd_, text)) {
        case Attempt::kWritten:
          return nullptr;
        case Attempt::kWouldBlock:
          break;
        case Attempt::kCannotTry:
          // A kernel that can't write without blocking: every line goes through the queue.
          kind_.store(Kind::kMayBlockNoProbe, std::memory_order_relaxed);
          break;
      }
    }
  }
  return Enqueue(text);
}

std::shared_ptr<QueuedLine> OutputStream::Enqueue(std::string_view text) {
  auto line = std::make_shared<QueuedLine>();
  {
    std::unique_lock lock(mutex_);
    queue_.push_back(Entry{std::string(text), line});
    ++unwritten_;
    if (!writer_.joinable()) {
      try {
        writer_ = std::thread([this] { WriterLoop(); });
      } catch (const std::system_error&) {
        // No thread to be had: this caller writes and waits, as it would without the queue.
        queue_.pop_back();
        --unwritten_;
        WriteAllWaiting(fd_, text);
        return nullptr;
      }
    }
  }
  queue_changed_.notify_one();
  return line;
}

void OutputStream::WaitUntilWritten() {
  std::unique_lock lock(mutex_);
  queue_changed_.wait(lock, [this] { return unwritten_ == 0; });
}

void OutputStream::WriterLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    queue_changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything written
    Entry entry = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    WriteAllWaiting(fd_, entry.text);
    lock.lock();
    --unwritten_;
    lock.unlock();
    entry.line->MarkWritten();
    queue_changed_.notify_all();
    lock.lock();
  }
}

void FdConsoleSink::Out(std::string_view text) { out_.Write(text); }

void FdConsoleSink::Err(std::string_view text) { err_.Write(text); }

std::shared_ptr<QueuedLine> FdConsoleSink::OutWithoutBlocking(std::string_view text) {
  return out_.WriteWithoutBlocking(text);
}

void FdConsoleSink::WaitUntilWritten() { out_.WaitUntilWritten(); }

ConsoleSink& ProcessConsole() {
  // Never destroyed: a writer thread may still wait on a stalled pipe when the process ends.
  static FdConsoleSink* const sink = new FdConsoleSink();
  return *sink;
}

void CapturingConsoleSink::Out(std::string_view text) {
  std::lock_guard lock(mutex_);
  out_.emplace_back(text);
}

void CapturingConsoleSink::Err(std::string_view text) {
  std::lock_guard lock(mutex_);
  err_.emplace_back(text);
}

static std::string Join(const std::vector<std::string>& parts) {
  std::string all;
  for (const auto& part : parts) all += part;
  return all;
}

std::string CapturingConsoleSink::out() const {
  std::lock_guard lock(mutex_);
  return Join(out_);
}

std::string CapturingConsoleSink::err() const {
  std::lock_guard lock(mutex_);
  return Join(err_);
}

std::vector<std::string> CapturingConsoleSink::out_writes() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::vector<std::string> CapturingConsoleSink::err_writes() const {
  std::lock_guard lock(mutex_);
  return err_;
}

}  // namespace tallyloom
