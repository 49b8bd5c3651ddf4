// Telling console streams apart, and writing to each without blocking.
#include "support/stream_attempt.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/digits.h"

namespace tallyloom {
namespace {

bool IsDevNull(const struct stat& about) {
  return S_ISCHR(about.st_mode) && major(about.st_rdev) == 1 && minor(about.st_rdev) == 3;
}

// The same device opened anew, non-blocking: a terminal whose reader has stopped (^S, a paused
// ssh session) blocks a plain write for ever, and the kernel's non-blocking write flag is not
// honoured by terminals.
int OpenNonBlockingTwin(int fd) {
  std::string path = "/proc/self/fd/";
  AppendDigits(path, fd);
  return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

}  // namespace

StreamAttempt::StreamAttempt(int fd) : fd_(fd), kind_(StreamKind::kOther) {
  struct stat about {};
  if (::fstat(fd, &about) != 0) return;  // writes will fail, and the lines are dropped
  if (S_ISFIFO(about.st_mode)) {
    kind_ = StreamKind::kPipe;
  } else if (IsDevNull(about)) {
    kind_ = StreamKind::kNull;
  } else if (S_ISCHR(about.st_mode)) {
    twin_ = OpenNonBlockingTwin(fd);
    kind_ = twin_ >= 0 ? StreamKind::kDevice : StreamKind::kQueueAll;
  }
}

StreamAttempt::~StreamAttempt() {
  if (twin_ >= 0) ::close(twin_);
}

bool StreamAttempt::WholeOrNothing(std::size_t bytes) const {
  switch (kind_) {
    case StreamKind::kNull:
      return true;
    case StreamKind::kPipe:
      return bytes <= PIPE_BUF;
    default:
      return false;
  }
}

StreamAttempt::Outcome StreamAttempt::TryWrite(std::string_view text, std::size_t& written) const {
  written = 0;
  for (;;) {
    ssize_t n = -1;
    switch (kind_) {
      case StreamKind::kQueueAll:
        return Outcome::kCannotTry;
      case StreamKind::kNull:
        n = ::write(fd_, text.data(), text.size());
        break;
      case StreamKind::kDevice:
        n = ::write(twin_, text.data(), text.size());
        break;
      case StreamKind::kPipe:
      case StreamKind::kOther: {
        iovec piece{const_cast<char*>(text.data()), text.size()};
        n = ::pwritev2(fd_, &piece, 1, -1, RWF_NOWAIT);
        break;
      }
    }
    if (n > 0 || (n == 0 && text.empty())) {
      written = static_cast<std::size_t>(n);
      return Outcome::kWritten;
    }
    if (n == 0 || errno == EAGAIN) return Outcome::kWouldBlock;
    if (errno == EINTR) continue;
    // An older kernel, or a file system that can't tell whether a write would wait.
    if (errno == EOPNOTSUPP || errno == EINVAL) return Outcome::kCannotTry;
    return Outcome::kFailed;
  }
}

std::size_t WriteAllWaiting(int fd, std::string_view text) {
  std::size_t total = 0;
  while (total < text.size()) {
    const ssize_t n = ::write(fd, text.data() + total, text.size() - total);
    if (n > 0) {
      total += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // Someone made the stream non-blocking: wait for it instead of losing the line.
      pollfd ready{fd, POLLOUT, 0};
      (void)::poll(&ready, 1, -1);
      continue;
    }
    break;  // The console is best effort: a lost line must never stop the node.
  }
  return total;
}

}  // namespace tallyloom
