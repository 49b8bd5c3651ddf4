// ConsoleSink: where console text goes. Every call is one line, page or report, and leaves in
// one write so that lines of concurrent writers never mix.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tallyloom {

// A line that waits for standard output to take it: written, whole and in turn, by the
// console's own writer thread.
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

class ConsoleSink {
 public:
  virtual ~ConsoleSink() = default;
  // Standard output: pages, start-up lines, access-log lines.
  virtual void Out(std::string_view text) = 0;
  // Standard error: errors, the fatal line, failure reports, listener messages.
  virtual void Err(std::string_view text) = 0;
  // Standard output for a caller that must not block: writes text now if the stream takes it
  // at once and returns nullptr, or copies it into the console's queue and returns the queued
  // line. Either way the text leaves whole and before any text given later.
  virtual std::shared_ptr<QueuedLine> OutWithoutBlocking(std::string_view text) {
    Out(text);
    return nullptr;
  }
  // Returns once every line queued so far has been written.
  virtual void WaitUntilWritten() {}
};

// One standard stream. A pipe or socket can stop taking bytes while its reader is slow; then
// lines wait in a queue that a writer thread of the stream's own empties, and OutWithoutBlocking
// never blocks its caller. Everything else (files, terminals, /dev/null) is written at once.
class OutputStream {
 public:
  explicit OutputStream(int fd) : fd_(fd) {}
  ~OutputStream();  // waits until the queue is written: drain a stalled pipe first
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  // Blocks until text is written.
  void Write(std::string_view text);
  std::shared_ptr<QueuedLine> WriteWithoutBlocking(std::string_view text);
  void WaitUntilWritten();

 private:
  struct Entry {
    std::string text;
    std::shared_ptr<QueuedLine> line;
  };
  enum class Kind { kUnknown, kDirect, kMayBlock, kMayBlockNoProbe };
  Kind KindOfStream();
  std::shared_ptr<QueuedLine> Enqueue(std::string_view text);
  void WriterLoop();

  const int fd_;
  std::atomic<Kind> kind_{Kind::kUnknown};
  // Shared by writers that write at once; taken alone to queue a line and to end a queued one.
  std::shared_mutex mutex_;
  std::condition_variable_any queue_changed_;
  std::deque<Entry> queue_;
  std::size_t unwritten_ = 0;  // queued lines not yet written, the one being written included
  bool stopping_ = false;
  std::thread writer_;
};

// Writes to two file descriptors (the process's 1 and 2 by default) with write(2). Failed writes
// are dropped without a word: the console is best effort. SIGPIPE keeps its default action, so a
// closed stdout pipe still ends the process at the next write, which operators of the node rely
// on.
class FdConsoleSink final : public ConsoleSink {
 public:
  FdConsoleSink(int out_fd = 1, int err_fd = 2) : out_(out_fd), err_(err_fd) {}
  void Out(std::string_view text) override;
  void Err(std::string_view text) override;
  std::shared_ptr<QueuedLine> OutWithoutBlocking(std::string_view text) override;
  void WaitUntilWritten() override;

 private:
  OutputStream out_;
  OutputStream err_;
};

// The process's own console: file descriptors 1 and 2.
ConsoleSink& ProcessConsole();

// Writes all of text to fd, continuing after short writes and EINTR; gives up silently on any
// other error. Returns nothing because no caller may act on a console failure.
void WriteAll(int fd, std::string_view text);

// Keeps what was written, for tests. Safe to use from several threads.
class CapturingConsoleSink final : public ConsoleSink {
 public:
  void Out(std::string_view text) override;
  void Err(std::string_view text) override;
  std::string out() const;
  std::string err() const;
  // Each call's text separately, to check that a line left in one piece.
  std::vector<std::string> out_writes() const;
  std::vector<std::string> err_writes() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> out_;
  std::vector<std::string> err_;
};

}  // namespace tallyloom
