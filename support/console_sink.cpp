// The console over the process's file descriptors.
#include "support/console_sink.h"

#include <sys/stat.h>

namespace tallyloom {
namespace {

// Inode numbers are unique only within a device, so both must match. If either fstat fails, the
// descriptors count as different and each gets its own stream.
bool SameOpenFile(int a, int b) {
  struct stat first {};
  struct stat second {};
  if (::fstat(a, &first) != 0 || ::fstat(b, &second) != 0) return false;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace

FdConsoleSink::FdConsoleSink(int out_fd, int err_fd)
    : out_(std::make_unique<OutputStream>(out_fd)) {
  if (out_fd != err_fd && !SameOpenFile(out_fd, err_fd)) {
    own_err_ = std::make_unique<OutputStream>(err_fd);
  }
  // Doesn't own its target: it points at whichever stream carries stderr, so Err needs no case of
  // its own.
  err_ = own_err_ != nullptr ? own_err_.get() : out_.get();
}

void FdConsoleSink::Out(std::string_view text) { out_->Write(text); }

void FdConsoleSink::Err(std::string_view text) { err_->Write(text); }

std::shared_ptr<QueuedLine> FdConsoleSink::OutWithoutBlocking(std::string& text,
                                                              std::size_t reserved) {
  return out_->WriteWithoutBlocking(text, reserved);
}

std::shared_ptr<QueuedLine> FdConsoleSink::ErrWithoutBlocking(std::string& text) {
  // Passes 0 because WhenRoomFor takes room on out_ for standard-output lines only; an error line
  // never has any to hand back.
  return err_->WriteWithoutBlocking(text, 0);
}

bool FdConsoleSink::HasRoomFor(std::size_t bytes) { return out_->HasRoomFor(bytes); }

void FdConsoleSink::WhenRoomFor(std::size_t bytes, std::function<void()> ready) {
  out_->WhenRoomFor(bytes, std::move(ready));
}

void FdConsoleSink::GiveBackRoom(std::size_t bytes) { out_->GiveBackRoom(bytes); }

// A descriptor returned here means a claim is held, which OutRingWriteEnded must end with the same
// byte count, since the count also selects the share it is taken from. After -1 there is nothing
// to end.
int FdConsoleSink::ClaimOutForRing(std::size_t bytes) {
  return out_->ClaimForRing(bytes) ? out_->fd() : -1;
}

void FdConsoleSink::OutRingWriteEnded(std::size_t bytes, bool cut) {
  out_->RingWriteEnded(bytes, cut);
}

void FdConsoleSink::WaitUntilWritten() {
  out_->WaitUntilWritten();
  // Skipped when both share one stream, as the wait above already covered the error lines.
  if (own_err_ != nullptr) own_err_->WaitUntilWritten();
}

// The first call builds the sink, and descriptors 1 and 2 are compared only then; redirecting one
// later doesn't change whether they share a stream.
ConsoleSink& ProcessConsole() {
  // Never destroyed: a writer thread may still wait on a stalled stream when the process ends.
  static FdConsoleSink* const sink = new FdConsoleSink();
  return *sink;
}

}  // namespace tallyloom
