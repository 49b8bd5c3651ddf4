// A console that keeps what was written, for tests: the node's own console over two pipes that a
// thread of its own reads, so that every line takes the path it takes in the node (a ring's
// write included). Safe to use from several threads.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/console_sink.h"

namespace tallyloom {

namespace test {

// The read and write ends of a pipe in packet mode: each write of up to PIPE_BUF bytes is read
// back as one piece, so that a reader can tell writes apart.
struct CapturePipes {
  CapturePipes();
  ~CapturePipes();
  CapturePipes(const CapturePipes&) = delete;
  CapturePipes& operator=(const CapturePipes&) = delete;
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
};

}  // namespace test

class CapturingConsoleSink final : private test::CapturePipes, public ConsoleSink {
 public:
  CapturingConsoleSink();
  ~CapturingConsoleSink();

  // What was written so far: every line handed over before the call is in.
  std::string out();
  std::string err();
  // Each write's text separately, to check that a line left in one piece. A write longer than
  // PIPE_BUF comes back in pieces of PIPE_BUF bytes and is put together again, so a write of a
  // multiple of PIPE_BUF bytes is joined with the one after it.
  std::vector<std::string> out_writes();
  std::vector<std::string> err_writes();
  // Forgets what was written so far, for a caller that keeps one console for many runs (a fuzz
  // target: the pipes and the reader's thread cost more than a run of the command line).
  void Clear();

 private:
  struct Captured {
    std::vector<std::string> writes;
    bool open = false;  // the last write may go on in the next piece
  };
  void ReadUntilClosed();
  // Holding mutex_: everything the pipe holds now.
  void Drain(int fd, Captured& captured);
  std::vector<std::string> Writes(Captured& captured, int fd);

  std::mutex mutex_;
  Captured out_;
  Captured err_;
  std::thread reader_;
};

}  // namespace tallyloom
