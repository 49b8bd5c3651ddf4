// Watching the thread's mount table through its mountinfo file.
#include "server/sysinfo/mount_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace tallyloom::server {

MountWatch::~MountWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool MountWatch::MountsChanged() {
  if (unavailable_) return true;
  if (fd_ < 0) {
    fd_ = ::open("/proc/thread-self/mountinfo", O_RDONLY | O_CLOEXEC);
    // A failed open is remembered, so later calls answer true at once without trying again.
    unavailable_ = fd_ < 0;
    return true;
  }
  pollfd watch{fd_, POLLPRI, 0};
  // The zero timeout makes this a query that never waits; a failed poll counts as a change.
  if (::poll(&watch, 1, 0) < 0) return true;
  return (watch.revents & (POLLPRI | POLLERR)) != 0;
}

}  // namespace tallyloom::server
