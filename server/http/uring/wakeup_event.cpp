// The eventfd that wakes a waiting thread.
#include "server/http/uring/wakeup_event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "server/console/service_lines.h"

namespace tallyloom::server::uring {

WakeupEvent::~WakeupEvent() {
  if (fd_ >= 0) ::close(fd_);
}

Status<> WakeupEvent::Open() {
  fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (fd_ < 0) return Error{SystemCallErrorText("eventfd", errno)};
  return Done{};
}

void WakeupEvent::Raise() const {
  const std::uint64_t one = 1;
  // Fails only when the counter is full, and a full counter wakes the thread all the same.
  (void)!::write(fd_, &one, sizeof one);
}

}  // namespace tallyloom::server::uring
