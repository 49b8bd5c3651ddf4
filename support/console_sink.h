// ConsoleSink: where console text goes. Every call is one line, page or report, and leaves in
// one write so that lines of concurrent writers never mix.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "support/output_stream.h"

namespace tallyloom {

class ConsoleSink {
 public:
  virtual ~ConsoleSink() = default;
  // Standard output: pages, start-up lines, access-log lines.
  virtual void Out(std::string_view text) = 0;
  // Standard error: errors, the fatal line, failure reports, listener messages.
  virtual void Err(std::string_view text) = 0;
  // For callers that must never wait on a stream (the io threads): writes text now if the
  // stream takes all of it, leaving the string as it is, and returns nullptr; otherwise moves it
  // into the console and returns the waiting line, which leaves whole and once. `reserved` is the
  // room that WhenRoomFor took for this line (0 for none).
  virtual std::shared_ptr<QueuedLine> OutWithoutBlocking(std::string& text, std::size_t reserved) {
    (void)reserved;
    Out(text);
    return nullptr;
  }
  virtual std::shared_ptr<QueuedLine> ErrWithoutBlocking(std::string& text) {
    Err(text);
    return nullptr;
  }
  // The bound on what waiting standard-output lines hold: whether a line of up to `bytes` may
  // be built now, and otherwise a wait for room, which ready ends (at once, or on another thread
  // once lines have left); the room is then the caller's until it hands the line over.
  virtual bool HasRoomFor(std::size_t bytes) {
    (void)bytes;
    return true;
  }
  virtual void WhenRoomFor(std::size_t bytes, std::function<void()> ready) {
    (void)bytes;
    ready();
  }
  // Gives back room that WhenRoomFor took, for a line that will not be handed over with it.
  virtual void GiveBackRoom(std::size_t bytes) { (void)bytes; }
  // For an io thread that submits its lines to a ring of its own: the descriptor to which a
  // standard-output line of `bytes` may go now as a write of its own, or -1 when it must take
  // OutWithoutBlocking. A line so submitted counts against the bound until OutRingWriteEnded;
  // `cut`: the write took only a part of it.
  virtual int ClaimOutForRing(std::size_t bytes) {
    (void)bytes;
    return -1;
  }
  virtual void OutRingWriteEnded(std::size_t bytes, bool cut) {
    (void)bytes;
    (void)cut;
  }
  // Returns once every line given so far has been written.
  virtual void WaitUntilWritten() {}
};

// Writes to two file descriptors (the process's 1 and 2 by default). Failed writes are dropped
// without a word: the console is best effort. SIGPIPE keeps its default action, so a closed
// stdout pipe still ends the process at the next write, which operators of the node rely on.
// When both name the same open file (systemd gives a unit's stdout and stderr one journal
// stream), they are written through one stream, so that a line of one never cuts a line of the
// other.
class FdConsoleSink final : public ConsoleSink {
 public:
  FdConsoleSink(int out_fd = 1, int err_fd = 2);
  void Out(std::string_view text) override;
  void Err(std::string_view text) override;
  std::shared_ptr<QueuedLine> OutWithoutBlocking(std::string& text, std::size_t reserved) override;
  std::shared_ptr<QueuedLine> ErrWithoutBlocking(std::string& text) override;
  bool HasRoomFor(std::size_t bytes) override;
  void WhenRoomFor(std::size_t bytes, std::function<void()> ready) override;
  void GiveBackRoom(std::size_t bytes) override;
  int ClaimOutForRing(std::size_t bytes) override;
  void OutRingWriteEnded(std::size_t bytes, bool cut) override;
  void WaitUntilWritten() override;

 private:
  std::unique_ptr<OutputStream> out_;
  std::unique_ptr<OutputStream> own_err_;  // null when stderr is stdout's stream
  OutputStream* err_;
};

// The process's own console: file descriptors 1 and 2.
ConsoleSink& ProcessConsole();

}  // namespace tallyloom
