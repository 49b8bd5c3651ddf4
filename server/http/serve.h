// Serve: the whole HTTP service over given parts (port, routes, console, clock), so that tests
// can run it on port 0 with fakes and stop it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>

#include "server/console/run_mode.h"
#include "server/http/core.h"
#include "server/http/router.h"
#include "support/clock.h"
#include "support/console_sink.h"
#include "support/result.h"

namespace tallyloom::server {

struct ServeConfig {
  std::uint16_t port = 8088;  // 0: any free port (tests), reported through on_bound
  // A listening socket handed over at start, served instead of opening one on port: its
  // descriptor, or why what was handed over can't be served (see AdoptListener). Empty: the
  // listener is opened on port.
  std::optional<Result<int>> passed_listener;
  // Registers the service's routes on the router that Serve builds.
  std::function<void(Router&)> add_routes;
  ConsoleSink* console = nullptr;
  const Clock* clock = nullptr;
  RunMode run_mode = RunMode::kDebug;
  bool colour = false;   // access-log colour, decided by the caller
  unsigned threads = 0;  // io threads; 0: DefaultIoThreads()
  Core core = Core::kAutomatic;
  // Called once the listener is bound and listening and the io threads have started, before the
  // first accept.
  std::function<void(std::uint16_t port)> on_bound;
  // A stop request ends serving (tests); a request made before Serve binds ends it right after.
  std::stop_token stop;
};

// The cores this process may run on.
unsigned UsableCores();

// How many io threads serve when ServeConfig::threads is 0: one per usable core, but never so
// many that their own descriptors (six each, counted for the accepting thread too) take more
// than a quarter of the process's descriptor limit; the rest is for connections. At least one.
unsigned DefaultIoThreads(unsigned usable_cores, std::uint64_t descriptor_limit);

// Builds the router (access logger, failure guard, the routes), writes the start-up lines,
// opens the listener, accepts on the calling thread and serves connections on the io threads.
// Returns when the listener can't be opened or stops for good (the error says why: the listener
// failure text), or after a stop request (Done). Open connections end when it returns.
Status<> Serve(const ServeConfig& config);

}  // namespace tallyloom::server
