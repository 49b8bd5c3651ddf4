// The io_uring core's Serve: the listener, the io threads, the accepting thread.
#include "server/http/uring/serve_on_uring.h"

#include <unistd.h>

#include <memory>
#include <vector>

#include "server/http/connection/listening_socket.h"
#include "server/http/uring/accept_loop.h"
#include "server/http/uring/io_loop.h"

namespace tallyloom::server::uring {
namespace {

// The listening socket, closed when serving ends.
struct ClosedAtEnd {
  int fd;
  ~ClosedAtEnd() { ::close(fd); }
};

void StopAll(std::vector<std::unique_ptr<IoLoop>>& io_loops) {
  // Every loop is told to stop before the first join, so the threads wind down side by side, not
  // one after another.
  for (auto& io_loop : io_loops) io_loop->Stop();
  for (auto& io_loop : io_loops) io_loop->Join();
}

}  // namespace

Status<> ServeOnUring(const ServeConfig& config, const Router& router, std::string_view address,
                      unsigned io_threads) {
  AcceptLoop accept_loop;
  if (Status<> set_up = accept_loop.SetUp(); !set_up.ok()) return set_up;
  Result<int> listener = MakeListeningSocket(config.passed_listener, config.port, address);
  if (!listener.ok()) return listener.error();
  // Declared before io_loops, so the socket is closed after they are destroyed, on the early
  // returns below too.
  const ClosedAtEnd closed{*listener};

  const SessionShared shared{&router, config.console, config.clock};
  std::vector<std::unique_ptr<IoLoop>> io_loops;
  for (unsigned i = 0; i < io_threads; ++i) {
    io_loops.push_back(std::make_unique<IoLoop>(shared));
    if (Status<> started = io_loops.back()->Start(); !started.ok()) {
      // io_loops already holds the loop that failed, so StopAll reaches it along with those
      // started before it.
      StopAll(io_loops);
      return started;
    }
  }
  if (config.on_bound) config.on_bound(LocalPort(*listener));
  std::optional<Error> failure =
      accept_loop.Run({*listener, &io_loops, config.console, config.clock, config.stop});
  // A failure of Run is kept until the end, so that the threads are joined either way.
  StopAll(io_loops);
  // After the joins, so that lines the io threads queued up to their end are waited for too.
  config.console->WaitUntilWritten();
  if (failure) return *std::move(failure);
  return Done{};
}

}  // namespace tallyloom::server::uring
