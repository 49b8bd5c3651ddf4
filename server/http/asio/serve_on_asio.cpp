// The Asio core's Serve: the io threads' contexts, the listener, the accept loop.
#include "server/http/asio/serve_on_asio.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "server/http/asio/accept_loop.h"
#include "server/http/asio/io_thread.h"
#include "server/http/connection/listening_socket.h"
#include "support/exception_text.h"

namespace tallyloom::server {
namespace {

namespace asio = boost::asio;
using IoThreads = std::vector<std::unique_ptr<IoThread>>;

IoThreads MakeIoThreads(unsigned count) {
  IoThreads io_threads;
  for (unsigned i = 0; i < count; ++i) io_threads.push_back(std::make_unique<IoThread>());
  return io_threads;
}

// Makes every context's own descriptors before the listener opens (see PrepareForConnections).
Status<> PrepareContexts(IoThreads& io_threads, asio::io_context& accept_context,
                         std::string_view address) {
  for (auto& io_thread : io_threads) {
    if (Status<> prepared = PrepareForConnections(io_thread->context(), address); !prepared.ok()) {
      return prepared;
    }
  }
  return PrepareForConnections(accept_context, address);
}

// Runs the accept loop on the calling thread until the listener stops for good or a stop is
// requested; returns the error that stopped it, if any.
std::optional<Error> AcceptUntilStopped(const ServeConfig& config, const AcceptLoopParts& parts,
                                        asio::io_context& accept_context) {
  std::optional<Error> failure;
  asio::co_spawn(accept_context, AcceptLoop(parts),
                 [&](const std::exception_ptr& thrown, std::optional<Error> error) {
                   failure = thrown ? Error{ExceptionText(thrown, "accept loop failed")}
                                    : std::move(error);
                   accept_context.stop();
                 });
  asio::ip::tcp::acceptor& acceptor = *parts.acceptor;
  asio::steady_timer& backoff_timer = *parts.backoff_timer;
  const std::stop_callback stopper(config.stop, [&accept_context, &acceptor, &backoff_timer] {
    asio::post(accept_context, [&acceptor, &backoff_timer] {
      boost::system::error_code ignored;
      acceptor.close(ignored);
      backoff_timer.cancel();
    });
  });
  if (config.on_bound) config.on_bound(acceptor.local_endpoint().port());
  accept_context.run();
  return failure;
}

Result<asio::ip::tcp::acceptor> OpenAcceptor(const ServeConfig& config,
                                             asio::io_context& accept_context,
                                             std::string_view address) {
  Result<int> listening = MakeListeningSocket(config.passed_listener, config.port, address);
  if (!listening.ok()) return listening.error();
  return TakeListeningSocket(accept_context, *listening, config.passed_listener.has_value(),
                             address);
}

}  // namespace

// The accepting task has a thread of its own: Asio makes a small record for every socket on the
// thread that accepts it and keeps it pooled for good, and among session memory those records
// would keep pages of closed connections from coming free.
Status<> ServeOnAsio(const ServeConfig& config, const Router& router, std::string_view address,
                     unsigned io_thread_count) {
  IoThreads io_threads = MakeIoThreads(io_thread_count);
  asio::io_context accept_context(1);
  if (Status<> prepared = PrepareContexts(io_threads, accept_context, address); !prepared.ok()) {
    return prepared;
  }
  asio::steady_timer backoff_timer(accept_context);
  Result<asio::ip::tcp::acceptor> listener = OpenAcceptor(config, accept_context, address);
  if (!listener.ok()) return listener.error();

  for (auto& io_thread : io_threads) io_thread->Start();
  const AcceptLoopParts parts{&*listener, &backoff_timer, &io_threads,
                              &router,    config.console, config.clock};
  std::optional<Error> failure = AcceptUntilStopped(config, parts, accept_context);
  for (auto& io_thread : io_threads) io_thread->Stop();
  for (auto& io_thread : io_threads) io_thread->Join();
  // A session may wait for a console line to be written; the console's writer thread then wakes
  // it through its io thread's context, which must still be there.
  config.console->WaitUntilWritten();
  if (failure) return *std::move(failure);
  return Done{};
}

}  // namespace tallyloom::server
