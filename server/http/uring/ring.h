// Ring: one io_uring, used only by the thread that set it up.
#pragma once

#include <liburing.h>

#include <cstdint>
#include <span>

#include "support/result.h"

namespace tallyloom::server::uring {

// What a ring may do once it is enabled: the operations of its submissions and their flags.
struct RingRestrictions {
  std::span<const io_uring_op> operations;
  unsigned char flags = 0;  // IOSQE_*
};

class Ring {
 public:
  // The kernel's ring set-up (io_uring_queue_init_params), a seam for tests.
  using SetUpCall = int (*)(unsigned entries, io_uring* ring, io_uring_params* params);

  explicit Ring(SetUpCall set_up = io_uring_queue_init_params) : set_up_(set_up) {}
  ~Ring();
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // Sets the ring up for the calling thread, which alone may use it afterwards. It asks for a
  // single submitter whose completions' work runs only when it waits for them, and takes less
  // from kernels that don't have that, down to a plain ring; a refusal of io_uring itself (a
  // filter, a disabled io_uring, no memory) ends the tries. The ring starts disabled: buffers and
  // the like may be registered before Enable. The error names the call that failed.
  Status<> Open(unsigned entries);
  // Limits the ring to what `allowed` names, where the kernel can (a ring that can do nothing but
  // what its thread uses can't be turned to other work, such as opening sockets), and starts it.
  Status<> Enable(const RingRestrictions& allowed);

  // Lets the ring go: the kernel ends what is still in flight. Open may not follow.
  void Close();

  // A free submission entry: when every entry is taken, what is queued is submitted first.
  io_uring_sqe* Next();
  // Makes sure the next `count` entries come from one submission, as a linked chain must.
  void KeepTogether(unsigned count);
  // Whether a completion can be asked for only when an operation fails, and then the
  // completions of operations linked after it are skipped too.
  bool SkipsSuccessfulCompletions() const { return (features_ & IORING_FEAT_CQE_SKIP) != 0; }
  // Submits everything queued and waits for at least one completion, in one system call.
  void SubmitAndWait();
  // Calls handle(const io_uring_cqe&) for every completion that has come, then marks them seen.
  template <typename Handle>
  void ForEachCompletion(Handle&& handle) {
    unsigned head = 0;
    unsigned seen = 0;
    io_uring_cqe* cqe = nullptr;
    io_uring_for_each_cqe(&ring_, head, cqe) {
      handle(*cqe);
      ++seen;
    }
    io_uring_cq_advance(&ring_, seen);
  }

  io_uring* get() { return &ring_; }

 private:
  SetUpCall set_up_;
  io_uring ring_{};
  unsigned features_ = 0;
  bool open_ = false;
  bool disabled_ = false;
};

// What a completion is for: the address of the object it belongs to, with the kind of operation
// in the low bits that the object's alignment leaves free.
inline constexpr std::uint64_t kKindBits = 7;
inline std::uint64_t Tag(const void* owner, unsigned kind) {
  return reinterpret_cast<std::uintptr_t>(owner) | kind;
}
template <typename T>
T* OwnerOf(std::uint64_t tag) {
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(tag & ~kKindBits));
}
inline unsigned KindOf(std::uint64_t tag) { return static_cast<unsigned>(tag & kKindBits); }

}  // namespace tallyloom::server::uring
