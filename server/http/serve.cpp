// Serve, by job: the router and its start-up lines, the io threads, the listener.
#include "server/http/serve.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <limits>
#include <string>
#include <thread>

#include "server/console/service_lines.h"
#include "server/http/asio/serve_on_asio.h"
#include "server/http/connection/connection_memory.h"
#include "server/http/uring/serve_on_uring.h"
#include "support/digits.h"

namespace tallyloom::server {
namespace {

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

Status<> Fail(const ServeConfig& config, Error error) {
  if (config.run_mode == RunMode::kDebug) config.console->Err(ListenerFailureLine(error.message));
  return error;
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
  // An epoll instance, a wake-up event, a timer (a ring and its mailbox's event on the io_uring
  // core), and the two files the snapshot keeps open with the mountinfo that watches one.
  constexpr std::uint64_t kDescriptorsPerContext = 6;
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
  Status<> served = ChooseCore(config.core) == Core::kUring
                        ? uring::ServeOnUring(config, router, address, io_threads)
                        : ServeOnAsio(config, router, address, io_threads);
  if (!served.ok()) return Fail(config, served.error());
  return served;
}

}  // namespace tallyloom::server
