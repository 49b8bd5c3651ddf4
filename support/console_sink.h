// ConsoleSink: where console text goes. Every call is one line, page or report, and leaves in
// one write so that lines of concurrent writers never mix.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "support/console_room.h"
#include "support/output_stream.h"

namespace tallyloom {

// Writes to two file descriptors (the process's 1 and 2 by default), each through an
// OutputStream. Failed writes are dropped without a word: the console is best effort. SIGPIPE
// keeps its default action, so a closed stdout pipe still ends the process at the next write,
// which operators of the node rely on. When both name the same open file (systemd gives a unit's
// stdout and stderr one journal stream), they are written through one stream, so that a line of
// one never cuts a line of the other. Tests give it descriptors of their own and read them.
class ConsoleSink {
 public:
  explicit ConsoleSink(int out_fd = 1, int err_fd = 2);
  ConsoleSink(const ConsoleSink&) = delete;
  ConsoleSink& operator=(const ConsoleSink&) = delete;

  // Standard output: pages, start-up lines, access-log lines. Blocks until written.
  void Out(std::string_view text);
  // Standard error: errors, the fatal line, failure reports, listener messages.
  void Err(std::string_view text);

  // For callers that must never wait on a stream (the io threads). The bound on what waiting
  // standard-output lines hold is kept before a line is built: room for a line of up to `bytes`
  // now (empty when there is none), or handed to ready once there is (at once, or on another
  // thread once lines have left). The room is then the caller's until it hands the line over.
  ConsoleRoom OutRoomFor(std::size_t bytes);
  void WhenOutRoomFor(std::size_t bytes, std::function<void(ConsoleRoom)> ready);
  // Writes text now if the stream takes all of it, leaving the string as it is, and returns
  // nullptr; otherwise moves it into the console and returns the waiting line, which leaves whole
  // and once. The room goes back either way.
  std::shared_ptr<QueuedLine> OutWithoutBlocking(std::string& text, ConsoleRoom room);
  std::shared_ptr<QueuedLine> ErrWithoutBlocking(std::string& text);
  // For an io thread that submits its lines to a ring of its own: the descriptor to which a
  // standard-output line of `bytes` may go now as a write of its own, or -1 when it must take
  // OutWithoutBlocking. A line so submitted holds its room (taken here if it has none) until
  // OutRingWriteEnded; `cut`: the write took only a part of it.
  int ClaimOutForRing(ConsoleRoom& room, std::size_t bytes);
  void OutRingWriteEnded(ConsoleRoom room, bool cut);

  // Returns once every line given so far to either stream has been written.
  void WaitUntilWritten();

 private:
  std::unique_ptr<OutputStream> out_;
  std::unique_ptr<OutputStream> own_err_;  // null when stderr is stdout's stream
  OutputStream* err_;
};

// The process's own console: file descriptors 1 and 2.
ConsoleSink& ProcessConsole();

}  // namespace tallyloom
