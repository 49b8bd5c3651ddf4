// Setting a ring up with what the kernel offers, and the one call per loop turn.
#include "server/http/uring/ring.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "server/console/service_lines.h"

namespace tallyloom::server::uring {
namespace {

// Completions of many connections can come in one turn; the kernel keeps what does not fit
// (IORING_FEAT_NODROP), this only makes that rare.
constexpr unsigned kCompletionsPerEntry = 4;

// From the most the ring can do for a thread that submits alone to the least: deferred task
// running (6.1), cooperative task running (5.19), a ring that starts disabled so that it can be
// restricted (5.10), then a plain ring.
constexpr unsigned kSetups[] = {
    IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_R_DISABLED,
    IORING_SETUP_COOP_TASKRUN | IORING_SETUP_R_DISABLED,
    IORING_SETUP_R_DISABLED,
    0,
};

// io_uring_register(2) itself: Debian's liburing 2.3 declares io_uring_register_restrictions and
// io_uring_enable_rings but does not export them.
int Register(io_uring& ring, unsigned opcode, const void* argument, unsigned count) {
  const long result = ::syscall(__NR_io_uring_register, ring.ring_fd, opcode, argument, count);
  return result < 0 ? -errno : 0;
}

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
    result = set_up_(entries, &ring_, &params);
    features_ = params.features;
    disabled_ = (setup & IORING_SETUP_R_DISABLED) != 0;
    // Refused outright (a filter, a disabled io_uring): no set-up will do better.
    if (result == 0 || result == -EPERM || result == -ENOSYS || result == -ENOMEM) break;
  }
  if (result != 0) return Error{SystemCallErrorText("io_uring_setup", -result)};
  open_ = true;
  // Spares the kernel looking the ring's descriptor up on every call; optional.
  (void)io_uring_register_ring_fd(&ring_);
  return Done{};
}

Status<> Ring::Enable(const RingRestrictions& allowed) {
  if (!disabled_) return Done{};  // a kernel that can't start a ring disabled can't restrict one
  std::vector<io_uring_restriction> restrictions;
  for (const io_uring_op operation : allowed.operations) {
    io_uring_restriction& restriction = restrictions.emplace_back();
    restriction.opcode = IORING_RESTRICTION_SQE_OP;
    restriction.sqe_op = static_cast<__u8>(operation);
  }
  io_uring_restriction& flags = restrictions.emplace_back();
  flags.opcode = IORING_RESTRICTION_SQE_FLAGS_ALLOWED;
  flags.sqe_flags = allowed.flags;
  // liburing lets the ring's registered descriptor go when the ring ends.
  io_uring_restriction& unregister = restrictions.emplace_back();
  unregister.opcode = IORING_RESTRICTION_REGISTER_OP;
  unregister.register_op = IORING_UNREGISTER_RING_FDS;
  const int restricted = Register(ring_, IORING_REGISTER_RESTRICTIONS, restrictions.data(),
                                  static_cast<unsigned>(restrictions.size()));
  if (restricted != 0) return Error{SystemCallErrorText("io_uring_register", -restricted)};
  if (const int enabled = Register(ring_, IORING_REGISTER_ENABLE_RINGS, nullptr, 0); enabled != 0) {
    return Error{SystemCallErrorText("io_uring_register", -enabled)};
  }
  disabled_ = false;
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
