// The kernel's probe: the io_uring core's needs, tried once on a socket pair.
#include "server/http/uring/kernel_probe.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "server/console/service_lines.h"
#include "server/http/uring/io_loop.h"
#include "server/http/uring/provided_buffers.h"

namespace tallyloom::server::uring {
namespace {

// Two ends of a socket pair, closed however the probe ends.
struct SocketPair {
  // -1 marks an end that was never opened, so the destructor skips both when socketpair fails.
  int fds[2] = {-1, -1};
  ~SocketPair() {
    for (const int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

}  // namespace

Status<> ProbeReceiveVerdict(const io_uring_cqe& cqe) {
  if (cqe.res < 0) return Error{SystemCallErrorText("recv", -cqe.res)};
  const bool goes_on = (cqe.flags & IORING_CQE_F_MORE) != 0;
  const bool into_lent_buffer = (cqe.flags & IORING_CQE_F_BUFFER) != 0;
  // A receive can succeed and still not do: one byte without IORING_CQE_F_MORE came from a receive
  // that has ended, and without IORING_CQE_F_BUFFER it went into no lent buffer. Neither brings an
  // errno, so EINVAL is reported.
  if (cqe.res != 1 || !goes_on || !into_lent_buffer) {
    return Error{SystemCallErrorText("recv", EINVAL)};
  }
  return Done{};
}

Status<> ProbeKernel(Ring::SetUpCall set_up) {
  Ring ring(set_up);
  if (Status<> opened = ring.Open(8); !opened.ok()) return opened;
  ProvidedBuffers buffers;
  // Must come before Enable: once the ring is restricted, the one register call it still allows is
  // letting its registered descriptor go.
  if (Status<> registered = buffers.Register(ring.get()); !registered.ok()) return registered;
  if (Status<> enabled = ring.Enable(kIoThreadRing); !enabled.ok()) return enabled;
  SocketPair pair;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.fds) != 0) {
    return Error{SystemCallErrorText("socketpair", errno)};
  }
  io_uring_sqe* sqe = ring.Next();
  io_uring_prep_recv_multishot(sqe, pair.fds[0], nullptr, 0, 0);
  sqe->flags |= IOSQE_BUFFER_SELECT;
  sqe->buf_group = ProvidedBuffers::kGroup;
  io_uring_sqe_set_data64(sqe, 1);
  // The receive is only queued so far. With the byte already in the socket, SubmitAndWait has
  // something to complete; written after it, the byte would come too late to end the wait.
  if (::write(pair.fds[1], "x", 1) != 1) return Error{SystemCallErrorText("write", errno)};
  ring.SubmitAndWait();
  Status<> verdict = Error{SystemCallErrorText("recv", EINVAL)};  // nothing completed
  ring.ForEachCompletion(
      [&verdict](const io_uring_cqe& cqe) { verdict = ProbeReceiveVerdict(cqe); });
  return verdict;
}

}  // namespace tallyloom::server::uring
