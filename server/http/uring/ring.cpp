// Setting a ring up with what the kernel offers, and the one call per loop turn.
#include "server/http/uring/ring.h"

#include <cerrno>

#include "server/console/service_lines.h"

namespace tallyloom::server::uring {
namespace {

// Completions of many connections can come in one turn; the kernel keeps what does not fit
// (IORING_FEAT_NODROP), this only makes that rare.
constexpr unsigned kCompletionsPerEntry = 4;

// From the most the ring can do for a thread that submits alone to the least: deferred task
// running (6.1), cooperative task running (5.19), then a plain ring.
constexpr unsigned kSetups[] = {
    IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN,
    IORING_SETUP_COOP_TASKRUN,
    0,
};

}  // namespace

Ring::~Ring() { Close(); }

void Ring::Close() {
  if (open_) io_uring_queue_exit(&ring_);
  open_ = false;
}

Status<> Ring::Open(unsigned entries) {
  int result = -EINVAL;
  for (const unsigned setup : kSetups) {
    io_uring_params params{};
    params.flags = setup | IORING_SETUP_SUBMIT_ALL | IORING_SETUP_CQSIZE;
    params.cq_entries = entries * kCompletionsPerEntry;
    result = io_uring_queue_init_params(entries, &ring_, &params);
    features_ = params.features;
    // Refused outright (a filter, a disabled io_uring): no set-up will do better.
    if (result == 0 || result == -EPERM || result == -ENOSYS || result == -ENOMEM) break;
  }
  if (result != 0) return Error{SystemCallErrorText("io_uring_setup", -result)};
  open_ = true;
  // Spares the kernel looking the ring's descriptor up on every call; optional.
  (void)io_uring_register_ring_fd(&ring_);
  return Done{};
}

io_uring_sqe* Ring::Next() {
  for (;;) {
    if (io_uring_sqe* sqe = io_uring_get_sqe(&ring_)) return sqe;
    (void)io_uring_submit(&ring_);
  }
}

void Ring::KeepTogether(unsigned count) {
  if (io_uring_sq_space_left(&ring_) < count) (void)io_uring_submit(&ring_);
}

void Ring::SubmitAndWait() {
  // EINTR and EBUSY (completions the kernel holds back until these are seen) both end the wait
  // early; the loop then looks at what has come and calls again.
  (void)io_uring_submit_and_wait(&ring_, 1);
}

}  // namespace tallyloom::server::uring
