// Console writers: the real file descriptors and a capturing one for tests.
#include "support/console_sink.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <shared_mutex>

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

// The kernel splits a text longer than PIPE_BUF and interleaves the pieces with other threads'
// writes, and concurrent requests' access-log lines must never mix. A text of at most PIPE_BUF
// bytes leaves in one write that is never split, so such texts only share their stream's lock
// (every access-log line of a busy node would otherwise queue on it); a longer one holds it
// alone.
class StreamWriter {
 public:
  explicit StreamWriter(int fd) : fd_(fd) {}
  void Write(std::string_view text) {
    if (text.size() <= PIPE_BUF) {
      std::shared_lock lock(mutex_);
      WriteAll(fd_, text);
    } else {
      std::unique_lock lock(mutex_);
      WriteAll(fd_, text);
    }
  }

 private:
  const int fd_;
  std::shared_mutex mutex_;
};

StreamWriter standard_output(STDOUT_FILENO);
StreamWriter standard_error(STDERR_FILENO);

}  // namespace

void FdConsoleSink::Out(std::string_view text) { standard_output.Write(text); }

void FdConsoleSink::Err(std::string_view text) { standard_error.Write(text); }

ConsoleSink& ProcessConsole() {
  static FdConsoleSink sink;
  return sink;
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
