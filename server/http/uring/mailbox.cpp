// The mailbox of an io thread.
#include "server/http/uring/mailbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "server/console/service_lines.h"

namespace tallyloom::server::uring {

Mailbox::~Mailbox() {
  if (fd_ >= 0) ::close(fd_);
}

Status<> Mailbox::Open() {
  fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (fd_ < 0) return Error{SystemCallErrorText("eventfd", errno)};
  return Done{};
}

void Mailbox::Post(const Letter& letter) {
  bool was_empty = false;
  {
    const std::lock_guard lock(mutex_);
    was_empty = letters_.empty();
    letters_.push_back(letter);
  }
  if (was_empty) Wake();
}

void Mailbox::Post(const std::vector<Letter>& letters) {
  if (letters.empty()) return;
  bool was_empty = false;
  {
    const std::lock_guard lock(mutex_);
    was_empty = letters_.empty();
    letters_.insert(letters_.end(), letters.begin(), letters.end());
  }
  if (was_empty) Wake();
}

void Mailbox::TakeAll(std::vector<Letter>& taken) {
  taken.clear();
  const std::lock_guard lock(mutex_);
  taken.swap(letters_);
}

void Mailbox::Wake() {
  const std::uint64_t one = 1;
  // Fails only when the counter is full, and a full counter wakes the thread all the same.
  (void)!::write(fd_, &one, sizeof one);
}

}  // namespace tallyloom::server::uring
