// The io_uring core's ring: how it is set up on kernels that refuse part of what it asks, what it
// may do once enabled, submissions that must leave together, and the kernel probe's verdict.
#include <gtest/gtest.h>
#include <liburing.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "server/http/core.h"
#include "server/http/uring/io_loop.h"
#include "server/http/uring/kernel_probe.h"
#include "server/http/uring/ring.h"

namespace tallyloom::server::uring {
namespace {

// Set-ups tried through RefusingSetUp, and which of them it refuses with what.
std::vector<unsigned> tried;
unsigned refused_flags = 0;  // a set-up holding any of these is refused
int refusal = -EINVAL;

int RefusingSetUp(unsigned entries, io_uring* ring, io_uring_params* params) {
  tried.push_back(params->flags & ~(IORING_SETUP_SUBMIT_ALL | IORING_SETUP_CQSIZE));
  if ((params->flags & refused_flags) != 0 || refused_flags == ~0u) return refusal;
  return io_uring_queue_init_params(entries, ring, params);
}

void SkipWithoutUring() {
  if (!KernelAllowsUring()) GTEST_SKIP() << "this kernel refuses io_uring";
}

TEST(RingSetUp, TakesThePlainerSetUpsInTurnWhenAKernelRefusesOne) {
  SkipWithoutUring();
  tried.clear();
  refused_flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;  // before 6.1
  refusal = -EINVAL;
  Ring ring(RefusingSetUp);
  ASSERT_TRUE(ring.Open(8).ok());
  const std::vector<unsigned> want = {
      IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_R_DISABLED,
      IORING_SETUP_COOP_TASKRUN | IORING_SETUP_R_DISABLED};
  EXPECT_EQ(tried, want);
  EXPECT_TRUE(ring.Enable(kIoThreadRing).ok());

  tried.clear();
  refused_flags = ~0u;  // no set-up at all: every one is tried, and the last refusal said
  Ring none(RefusingSetUp);
  const Status<> opened = none.Open(8);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message, "io_uring_setup: invalid argument");
  EXPECT_EQ(tried.size(), 4u);
  EXPECT_EQ(tried.back(), 0u);
}

TEST(RingSetUp, StopsAtARefusalOfIoUringItself) {
  for (const int refused : {-EPERM, -ENOSYS, -ENOMEM}) {
    tried.clear();
    refused_flags = ~0u;
    refusal = refused;
    Ring ring(RefusingSetUp);
    const Status<> opened = ring.Open(8);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(tried.size(), 1u) << opened.error().message;
  }
  refusal = -EINVAL;
}

// Submits one entry that prep() fills and returns its result.
template <typename Prep>
int ResultOf(Ring& ring, Prep prep) {
  io_uring_sqe* sqe = ring.Next();
  prep(sqe);
  io_uring_sqe_set_data64(sqe, 7);
  ring.SubmitAndWait();
  int result = 1;
  ring.ForEachCompletion([&result](const io_uring_cqe& cqe) { result = cqe.res; });
  return result;
}

TEST(RingRestrictions, AnIoThreadsRingDoesNothingButWhatTheCoreUses) {
  SkipWithoutUring();
  Ring ring;
  ASSERT_TRUE(ring.Open(8).ok());
  ASSERT_TRUE(ring.Enable(kIoThreadRing).ok());
  EXPECT_EQ(
      ResultOf(ring,
               [](io_uring_sqe* sqe) { io_uring_prep_socket(sqe, AF_INET, SOCK_STREAM, 0, 0); }),
      -EACCES);
  EXPECT_EQ(ResultOf(ring,
                     [](io_uring_sqe* sqe) {
                       io_uring_prep_openat(sqe, AT_FDCWD, "/etc/hostname", 0, 0);
                     }),
            -EACCES);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_EQ(::write(pair[1], "ab", 2), 2);
  char bytes[4];
  EXPECT_EQ(ResultOf(ring,
                     [&](io_uring_sqe* sqe) {
                       io_uring_prep_recv(sqe, pair[0], bytes, sizeof bytes, 0);
                     }),
            2);
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(RingSubmission, EntriesKeptTogetherLeaveInOneSubmissionWhenTheQueueIsAlmostFull) {
  SkipWithoutUring();
  static constexpr io_uring_op kNop[] = {IORING_OP_NOP};
  Ring ring;
  ASSERT_TRUE(ring.Open(2).ok());
  ASSERT_TRUE(ring.Enable({kNop, IOSQE_IO_LINK}).ok());
  io_uring_prep_nop(ring.Next());  // one of the two entries taken
  ring.KeepTogether(2);
  io_uring_sqe* first = ring.Next();
  io_uring_prep_nop(first);
  first->flags |= IOSQE_IO_LINK;
  io_uring_prep_nop(ring.Next());
  // Both wait for the same submission; had the first been submitted alone, its link would have
  // been cut.
  EXPECT_EQ(io_uring_sq_ready(ring.get()), 2u);
}

io_uring_cqe Completion(int res, unsigned flags) {
  io_uring_cqe cqe{};
  cqe.res = res;
  cqe.flags = flags;
  return cqe;
}

TEST(KernelProbe, OnlyAMultishotReceiveIntoALentBufferWillDo) {
  const unsigned lent = IORING_CQE_F_BUFFER | (3u << IORING_CQE_BUFFER_SHIFT);
  EXPECT_TRUE(ProbeReceiveVerdict(Completion(1, lent | IORING_CQE_F_MORE)).ok());
  struct Case {
    int line;
    int res;
    unsigned flags;
    const char* want;
  };
  const Case cases[] = {
      {__LINE__, 1, lent, "recv: invalid argument"},               // it ended: not multishot
      {__LINE__, 1, IORING_CQE_F_MORE, "recv: invalid argument"},  // into a buffer of its own
      {__LINE__, 0, 0, "recv: invalid argument"},
      {__LINE__, -EINVAL, 0, "recv: invalid argument"},
      {__LINE__, -EACCES, 0, "recv: permission denied"},
  };
  for (const Case& c : cases) {
    const Status<> verdict = ProbeReceiveVerdict(Completion(c.res, c.flags));
    ASSERT_FALSE(verdict.ok()) << "line " << c.line;
    EXPECT_EQ(verdict.error().message, c.want) << "line " << c.line;
  }
  if (KernelAllowsUring()) {
    EXPECT_TRUE(ProbeKernel().ok());
  }
}

}  // namespace
}  // namespace tallyloom::server::uring
