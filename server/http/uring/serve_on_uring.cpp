// The io_uring core's Serve: the kernel's probe, the listener, the io threads, the accepting
// thread.
#include "server/http/uring/serve_on_uring.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "server/console/service_lines.h"
#include "server/http/connection/listening_socket.h"
#include "server/http/uring/accept_loop.h"
#include "server/http/uring/io_loop.h"

namespace tallyloom::server::uring {
namespace {

// Two ends of a socket pair, closed however the probe ends.
struct SocketPair {
  int fds[2] = {-1, -1};
  ~SocketPair() {
    for (const int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// The listening socket, closed when serving ends.
struct ClosedAtEnd {
  int fd;
  ~ClosedAtEnd() { ::close(fd); }
};

void StopAll(std::vector<std::unique_ptr<IoLoop>>& io_loops) {
  for (auto& io_loop : io_loops) io_loop->Stop();
  for (auto& io_loop : io_loops) io_loop->Join();
}

}  // namespace

Status<> ProbeKernel() {
  Ring ring;
  if (Status<> opened = ring.Open(8); !opened.ok()) return opened;
  ProvidedBuffers buffers;
  if (Status<> registered = buffers.Register(ring.get()); !registered.ok()) return registered;
  SocketPair pair;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.fds) != 0) {
    return Error{SystemCallErrorText("socketpair", errno)};
  }
  io_uring_sqe* sqe = ring.Next();
  io_uring_prep_recv_multishot(sqe, pair.fds[0], nullptr, 0, 0);
  sqe->flags |= IOSQE_BUFFER_SELECT;
  sqe->buf_group = ProvidedBuffers::kGroup;
  io_uring_sqe_set_data64(sqe, 1);
  if (::write(pair.fds[1], "x", 1) != 1) return Error{SystemCallErrorText("write", errno)};
  ring.SubmitAndWait();
  bool received = false;
  int result = -EINVAL;
  ring.ForEachCompletion([&](const io_uring_cqe& cqe) {
    result = cqe.res;
    received = cqe.res == 1 && (cqe.flags & IORING_CQE_F_MORE) != 0 &&
               (cqe.flags & IORING_CQE_F_BUFFER) != 0;
  });
  if (!received) return Error{SystemCallErrorText("recv", result < 0 ? -result : EINVAL)};
  return Done{};
}

Status<> ServeOnUring(const ServeConfig& config, const Router& router, std::string_view address,
                      unsigned io_threads) {
  AcceptLoop accept_loop;
  if (Status<> set_up = accept_loop.SetUp(); !set_up.ok()) return set_up;
  Result<int> listener = MakeListeningSocket(config.passed_listener, config.port, address);
  if (!listener.ok()) return listener.error();
  const ClosedAtEnd closed(*listener);

  const SessionShared shared{&router, config.console, config.clock};
  std::vector<std::unique_ptr<IoLoop>> io_loops;
  for (unsigned i = 0; i < io_threads; ++i) {
    io_loops.push_back(std::make_unique<IoLoop>(shared));
    if (Status<> started = io_loops.back()->Start(); !started.ok()) {
      StopAll(io_loops);
      return started;
    }
  }
  if (config.on_bound) config.on_bound(LocalPort(*listener));
  std::optional<Error> failure =
      accept_loop.Run({*listener, &io_loops, config.console, config.clock, config.stop});
  StopAll(io_loops);
  config.console->WaitUntilWritten();
  if (failure) return *std::move(failure);
  return Done{};
}

}  // namespace tallyloom::server::uring
