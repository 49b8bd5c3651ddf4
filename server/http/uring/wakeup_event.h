// WakeupEvent: an eventfd another thread writes to wake one that waits on it (a ring's read, a
// poll).
#pragma once

#include "support/result.h"

namespace tallyloom::server::uring {

class WakeupEvent {
 public:
  WakeupEvent() = default;
  ~WakeupEvent();
  WakeupEvent(const WakeupEvent&) = delete;
  WakeupEvent& operator=(const WakeupEvent&) = delete;

  Status<> Open();
  // Readable once Raise has been called, until it is read.
  int fd() const { return fd_; }
  // From any thread.
  void Raise() const;

 private:
  int fd_ = -1;
};

}  // namespace tallyloom::server::uring
