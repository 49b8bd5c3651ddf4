// Serve, by job: the router and its start-up lines, the io threads, the listener.
#include "server/http/serve.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/console/service_lines.h"
#include "server/http/connection_memory.h"
#include "server/http/io_thread.h"
#include "server/http/listener.h"
#include "server/http/uring/serve_on_uring.h"
#include "support/digits.h"
#include "support/exception_text.h"

namespace tallyloom::server {
namespace {

namespace asio = boost::asio;
using IoThreads = std::vector<std::unique_ptr<IoThread>>;

// The start-up lines end with the route lines; the listening line follows before the listener
// opens, so that it is written even when opening fails.
void WriteStartupLines(const ServeConfig& config, const Router& router, std::string_view address) {
  if (config.run_mode != RunMode::kDebug) return;
  config.console->Out(StartupLines(router.Routes()));
  config.console->Out(ListeningLine(address));
}

std::uint64_t DescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return limit.rlim_cur;
}

unsigned IoThreadCount(unsigned wanted) {
  return wanted != 0 ? wanted : DefaultIoThreads(UsableCores(), DescriptorLimit());
}

IoThreads MakeIoThreads(unsigned count) {
  IoThreads io_threads;
  for (unsigned i = 0; i < count; ++i) io_threads.push_back(std::make_unique<IoThread>());
  return io_threads;
}

Status<> Fail(const ServeConfig& config, Error error) {
  if (config.run_mode == RunMode::kDebug) config.console->Err(ListenerFailureLine(error.message));
  return error;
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

// Opens the listener, starts the io threads and accepts until the listener stops. The accepting
// task has a thread of its own: Asio makes a small record for every socket on the thread that
// accepts it and keeps it pooled for good, and among session memory those records would keep
// pages of closed connections from coming free.
Status<> Listen(const ServeConfig& config, const Router& router, IoThreads& io_threads,
                std::string_view address) {
  asio::io_context accept_context(1);
  if (Status<> prepared = PrepareContexts(io_threads, accept_context, address); !prepared.ok()) {
    return Fail(config, prepared.error());
  }
  asio::steady_timer backoff_timer(accept_context);
  Result<asio::ip::tcp::acceptor> listener =
      MakeListener(accept_context, config.passed_listener, config.port, address);
  if (!listener.ok()) return Fail(config, listener.error());

  for (auto& io_thread : io_threads) io_thread->Start();
  const AcceptLoopParts parts{&*listener, &backoff_timer, &io_threads,
                              &router,    config.console, config.clock};
  std::optional<Error> failure = AcceptUntilStopped(config, parts, accept_context);
  for (auto& io_thread : io_threads) io_thread->Stop();
  for (auto& io_thread : io_threads) io_thread->Join();
  // A session may wait for a console line to be written; the console's writer thread then wakes
  // it through its io thread's context, which must still be there.
  config.console->WaitUntilWritten();
  if (failure) return Fail(config, *std::move(failure));
  return Done{};
}

}  // namespace

unsigned UsableCores() {
  // The cores this process may run on, not the machine's: more io threads than cores only
  // take turns on them, and every turn costs a switch and delays the connections it holds.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

unsigned DefaultIoThreads(unsigned usable_cores, std::uint64_t descriptor_limit) {
  // An epoll instance, a wake-up event, a timer, and the two files the snapshot keeps open.
  constexpr std::uint64_t kDescriptorsPerContext = 5;
  const std::uint64_t contexts = descriptor_limit / 4 / kDescriptorsPerContext;
  const std::uint64_t io_threads = contexts > 1 ? contexts - 1 : 1;
  return static_cast<unsigned>(std::min<std::uint64_t>(io_threads, std::max(1u, usable_cores)));
}

Status<> Serve(const ServeConfig& config) {
  MapLargeBlocksOnTheirOwn();
  Router router({config.clock, config.run_mode, config.colour});
  if (config.add_routes) config.add_routes(router);
  std::string address = ":";
  AppendDigits(address, config.port);
  WriteStartupLines(config, router, address);
  const unsigned io_threads = IoThreadCount(config.threads);
  if (ChooseCore(config.core) == Core::kUring) {
    Status<> served = uring::ServeOnUring(config, router, address, io_threads);
    if (!served.ok()) return Fail(config, served.error());
    return served;
  }
  IoThreads asio_io_threads = MakeIoThreads(io_threads);
  return Listen(config, router, asio_io_threads, address);
}

}  // namespace tallyloom::server
