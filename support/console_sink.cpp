// The console over two file descriptors.
#include "support/console_sink.h"

#include <sys/stat.h>

namespace tallyloom {
namespace {

// Compares device and inode, so two separate opens of one file match too; a descriptor that fstat
// rejects counts as a different file.
bool SameOpenFile(int a, int b) {
  struct stat first {};
  struct stat second {};
  if (::fstat(a, &first) != 0 || ::fstat(b, &second) != 0) return false;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace

ConsoleSink::ConsoleSink(int out_fd, int err_fd) : out_(std::make_unique<OutputStream>(out_fd)) {
  if (out_fd != err_fd && !SameOpenFile(out_fd, err_fd)) {
    own_err_ = std::make_unique<OutputStream>(err_fd);
  }
  // Not owning: it points at whichever stream stderr uses, and the sink owns both.
  err_ = own_err_ != nullptr ? own_err_.get() : out_.get();
}

void ConsoleSink::Out(std::string_view text) { out_->Write(text); }

void ConsoleSink::Err(std::string_view text) { err_->Write(text); }

ConsoleRoom ConsoleSink::OutRoomFor(std::size_t bytes) { return out_->TakeRoomFor(bytes); }

void ConsoleSink::WhenOutRoomFor(std::size_t bytes, std::function<void(ConsoleRoom)> ready) {
  out_->WhenRoomFor(bytes, std::move(ready));
}

std::shared_ptr<QueuedLine> ConsoleSink::OutWithoutBlocking(std::string& text, ConsoleRoom room) {
  return out_->WriteWithoutBlocking(text, std::move(room));
}

// No room is asked for first: a line that has to wait is counted once queued, even past the bound.
std::shared_ptr<QueuedLine> ConsoleSink::ErrWithoutBlocking(std::string& text) {
  return err_->WriteWithoutBlocking(text);
}

// On -1 the room is left untouched for OutWithoutBlocking. A returned descriptor means the
// stream's gate is held, and waiting lines can't leave until OutRingWriteEnded.
int ConsoleSink::ClaimOutForRing(ConsoleRoom& room, std::size_t bytes) {
  return out_->ClaimForRing(room, bytes) ? out_->fd() : -1;
}

void ConsoleSink::OutRingWriteEnded(ConsoleRoom room, bool cut) {
  out_->RingWriteEnded(std::move(room), cut);
}

void ConsoleSink::WaitUntilWritten() {
  out_->WaitUntilWritten();
  // When stderr shares stdout's stream, the wait above has already covered its lines.
  if (own_err_ != nullptr) own_err_->WaitUntilWritten();
}

ConsoleSink& ProcessConsole() {
  // Never destroyed: a writer thread may still wait on a stalled stream when the process ends.
  static ConsoleSink* const sink = new ConsoleSink();
  return *sink;
}

}  // namespace tallyloom
