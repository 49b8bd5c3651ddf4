// Serve: router, start-up lines, listener and the io threads.
#include "server/http/serve.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/console/service_lines.h"
#include "server/http/crowd_memory.h"
#include "server/http/listener.h"
#include "server/http/router.h"
#include "server/http/server_info_route.h"

namespace tallyloom::server {

void ServeControl::Stop() {
  // Called under the lock so that Serve can't return and take the listener with it meanwhile;
  // the stopper only posts, so holding the lock costs nothing.
  std::lock_guard lock(mutex_);
  stop_requested_ = true;
  if (stopper_) stopper_();
}

// Connects a ServeControl to one running Serve for as long as it runs.
class ServeControlBinding {
 public:
  ServeControlBinding(ServeControl* control, const std::function<void()>& stopper)
      : control_(control) {
    if (control_ == nullptr) return;
    bool stop_now = false;
    {
      std::lock_guard lock(control_->mutex_);
      control_->stopper_ = stopper;
      stop_now = control_->stop_requested_;
    }
    if (stop_now) stopper();
  }
  ~ServeControlBinding() {
    if (control_ == nullptr) return;
    std::lock_guard lock(control_->mutex_);
    control_->stopper_ = nullptr;
  }
  ServeControlBinding(const ServeControlBinding&) = delete;
  ServeControlBinding& operator=(const ServeControlBinding&) = delete;

 private:
  ServeControl* control_;
};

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
  constexpr std::uint64_t kDescriptorsPerContext = 3;  // epoll instance, wake-up event, timer
  const std::uint64_t contexts = descriptor_limit / 4 / kDescriptorsPerContext;
  const std::uint64_t io_threads = contexts > 1 ? contexts - 1 : 1;
  return static_cast<unsigned>(std::min<std::uint64_t>(io_threads, std::max(1u, usable_cores)));
}

namespace {

std::uint64_t DescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return limit.rlim_cur;
}

}  // namespace

Status<> Serve(const ServeConfig& config) {
  namespace asio = boost::asio;
  MapLargeBlocksOnTheirOwn();
  const bool debug = config.run_mode == RunMode::kDebug;
  ConsoleSink& console = *config.console;

  Router router({&console, config.clock, config.run_mode, config.colour});
  const SystemQueries* queries = config.queries;
  router.Get("/server_info", [queries](Context& ctx) { return ServeServerInfo(ctx, *queries); });
  if (debug) {
    console.Out(StartupLines(kServeServerInfoName, static_cast<int>(router.RouteChainLength())));
  }
  const std::string address = ":" + std::to_string(config.port);
  if (debug) console.Out(ListeningLine(address));

  const unsigned threads =
      config.threads != 0 ? config.threads : DefaultIoThreads(UsableCores(), DescriptorLimit());
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::io_context*> ring;
  for (unsigned i = 0; i < threads; ++i) {
    // One thread per io_context: Asio can then leave out its own locking.
    contexts.push_back(std::make_unique<asio::io_context>(1));
    ring.push_back(contexts.back().get());
  }
  // The accepting task has a thread of its own. Asio makes a small record for every socket on
  // the thread that accepts it and keeps it pooled for good; among session memory those records
  // would keep pages of closed connections from coming free.
  asio::io_context accept_context(1);
  std::vector<asio::io_context*> every_context = ring;
  every_context.push_back(&accept_context);
  for (asio::io_context* context : every_context) {
    if (Status<> prepared = PrepareForConnections(*context, address); !prepared.ok()) {
      if (debug) console.Err(ListenerFailureLine(prepared.error().message));
      return prepared.error();
    }
  }
  asio::steady_timer backoff_timer(accept_context);

  Result<asio::ip::tcp::acceptor> listener = OpenListener(accept_context, config.port, address);
  if (!listener.ok()) {
    if (debug) console.Err(ListenerFailureLine(listener.error().message));
    return listener.error();
  }
  asio::ip::tcp::acceptor& acceptor = *listener;

  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<WorkGuard> work;
  work.reserve(contexts.size());
  for (auto& context : contexts) work.push_back(asio::make_work_guard(*context));
  const auto stop_all = [&contexts, &work, &accept_context] {
    for (WorkGuard& guard : work) guard.reset();
    for (auto& context : contexts) context->stop();
    accept_context.stop();
  };

  ContextRing context_ring(ring);
  std::string stop_error;
  AcceptLoopParts parts{&acceptor, &backoff_timer, &context_ring, &router,
                        &console,  config.clock,   &stop_error};
  asio::co_spawn(accept_context, AcceptLoop(parts), [&](const std::exception_ptr& failure) {
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        stop_error = e.what();
      } catch (...) {
        stop_error = "accept loop failed";
      }
    }
    stop_all();
  });

  const std::uint16_t bound_port = acceptor.local_endpoint().port();
  const ServeControlBinding binding(config.control, [&accept_context, &acceptor, &backoff_timer] {
    asio::post(accept_context, [&acceptor, &backoff_timer] {
      boost::system::error_code ignored;
      acceptor.close(ignored);
      backoff_timer.cancel();
    });
  });
  std::vector<std::thread> workers;
  workers.reserve(contexts.size());
  for (auto& context : contexts) {
    workers.emplace_back([context = context.get()] { context->run(); });
  }
  if (config.on_bound) config.on_bound(bound_port);
  accept_context.run();
  stop_all();
  for (std::thread& worker : workers) worker.join();
  // A session may wait for a console line to be written; the console's writer thread then wakes
  // it through its io_context, which must still be there.
  console.WaitUntilWritten();

  if (!stop_error.empty()) {
    if (debug) console.Err(ListenerFailureLine(stop_error));
    return Error{stop_error};
  }
  return Done{};
}

}  // namespace tallyloom::server
