// What kind of stream a console descriptor is, and one write to it that never blocks.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace tallyloom {

enum class StreamKind {
  kPipe,      // a pipe or FIFO: a write of at most PIPE_BUF bytes leaves whole or not at all
  kNull,      // /dev/null: takes every write whole, at once
  kDevice,    // a terminal or other character device, written through a non-blocking twin
  kOther,     // a socket, a regular file, a block device: the kernel's non-blocking write flag
  kQueueAll,  // nothing tells whether a write would block: every line goes to the writer thread
};

// The descriptor a console stream writes through without blocking, and what it is.
class StreamAttempt {
 public:
  // Looks at fd once: its kind, and for a device a twin opened with O_NONBLOCK, so that the
  // flag never changes the description that fd shares with other processes (a shell's terminal).
  explicit StreamAttempt(int fd);
  ~StreamAttempt();
  StreamAttempt(const StreamAttempt&) = delete;
  StreamAttempt& operator=(const StreamAttempt&) = delete;

  StreamKind kind() const { return kind_; }
  // Whether a write of `bytes` leaves whole or not at all, so that concurrent writers need not
  // keep each other out.
  bool WholeOrNothing(std::size_t bytes) const;

  enum class Outcome {
    kWritten,     // `written` bytes left (all of them, or a part when the stream took only that)
    kWouldBlock,  // nothing left: the stream is full
    kFailed,      // the stream refused the bytes (`written` of them left before that)
    kCannotTry,   // this kernel can't write this stream without blocking: queue from now on
  };
  // One try, never blocking.
  Outcome TryWrite(std::string_view text, std::size_t& written) const;

 private:
  int fd_;
  int twin_ = -1;
  StreamKind kind_;
};

// Everything of text to fd, waiting for a stream that was made non-blocking; gives up on any
// other error. Returns the bytes written, so that a caller can tell a line cut short.
std::size_t WriteAllWaiting(int fd, std::string_view text);

}  // namespace tallyloom
