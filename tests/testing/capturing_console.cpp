// The capturing console.
#include "tests/testing/capturing_console.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace tallyloom {
namespace test {
namespace {

void OpenPacketPipe(int (&ends)[2]) {
  if (::pipe2(ends, O_CLOEXEC | O_DIRECT) != 0) throw std::runtime_error("pipe2 failed");
  ::fcntl(ends[0], F_SETFL, O_NONBLOCK | O_DIRECT);
  // Room for many lines between two reads: in packet mode each write takes a page.
  ::fcntl(ends[1], F_SETPIPE_SZ, 256 << 10);  // where the user's pipe quota allows
}

void CloseBoth(int (&ends)[2]) {
  for (int& fd : ends) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

}  // namespace

CapturePipes::CapturePipes() {
  OpenPacketPipe(out_pipe);
  OpenPacketPipe(err_pipe);
}

CapturePipes::~CapturePipes() {
  CloseBoth(out_pipe);
  CloseBoth(err_pipe);
}

}  // namespace test

namespace {

// Keeps each write as its own element and joins them only on reading, so one record gives both the
// whole text and the separate calls; one mutex guards both lists.
std::string Join(const std::vector<std::string>& parts) {
  std::string all;
  for (const auto& part : parts) all += part;
  return all;
}

}  // namespace

CapturingConsoleSink::CapturingConsoleSink()
    : ConsoleSink(out_pipe[1], err_pipe[1]), reader_([this] { ReadUntilClosed(); }) {}

CapturingConsoleSink::~CapturingConsoleSink() {
  // Every line is in the pipes once the streams are drained; then the reader sees them end. The
  // streams are destroyed after this, with nothing left to write.
  WaitUntilWritten();
  ::close(std::exchange(out_pipe[1], -1));
  ::close(std::exchange(err_pipe[1], -1));
  reader_.join();
}

void CapturingConsoleSink::ReadUntilClosed() {
  pollfd ends[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  for (;;) {
    if (::poll(ends, 2, -1) < 0) continue;
    std::lock_guard lock(mutex_);
    Drain(out_pipe[0], out_);
    Drain(err_pipe[0], err_);
    bool ended = true;
    for (pollfd& end : ends) {
      // Hung up and empty: the write end is closed and everything has been read.
      if ((end.revents & POLLHUP) != 0 && (end.revents & POLLIN) == 0) end.fd = -1;
      ended = ended && end.fd < 0;
    }
    if (ended) return;
  }
}

void CapturingConsoleSink::Drain(int fd, Captured& captured) {
  char piece[PIPE_BUF];
  for (ssize_t n; (n = ::read(fd, piece, sizeof piece)) > 0;) {
    if (captured.open) {
      captured.writes.back().append(piece, static_cast<std::size_t>(n));
    } else {
      captured.writes.emplace_back(piece, static_cast<std::size_t>(n));
    }
    captured.open = n == PIPE_BUF;
  }
}

std::vector<std::string> CapturingConsoleSink::Writes(Captured& captured, int fd) {
  WaitUntilWritten();
  std::lock_guard lock(mutex_);
  Drain(fd, captured);
  return captured.writes;
}

void CapturingConsoleSink::Clear() {
  WaitUntilWritten();
  std::lock_guard lock(mutex_);
  Drain(out_pipe[0], out_);
  Drain(err_pipe[0], err_);
  out_ = {};
  err_ = {};
}

std::string CapturingConsoleSink::out() { return Join(out_writes()); }

std::string CapturingConsoleSink::err() { return Join(err_writes()); }

std::vector<std::string> CapturingConsoleSink::out_writes() { return Writes(out_, out_pipe[0]); }

std::vector<std::string> CapturingConsoleSink::err_writes() { return Writes(err_, err_pipe[0]); }

}  // namespace tallyloom
