// Serve: the whole HTTP service over given parts (port, snapshot queries, console, clock), so
// that tests can run it on port 0 with fakes and stop it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "server/console/run_mode.h"
#include "server/sysinfo.h"
#include "support/clock.h"
#include "support/console_sink.h"
#include "support/result.h"

namespace tallyloom::server {

// Lets another thread end a running Serve. Stop before Serve has bound ends it right after.
class ServeControl {
 public:
  void Stop();

 private:
  friend class ServeControlBinding;
  std::mutex mutex_;
  bool stop_requested_ = false;
  std::function<void()> stopper_;
};

struct ServeConfig {
  std::uint16_t port = 8088;  // 0: any free port (tests), reported through on_bound
  const SystemQueries* queries = nullptr;
  ConsoleSink* console = nullptr;
  const Clock* clock = nullptr;
  RunMode run_mode = RunMode::kDebug;
  bool colour = false;   // access-log colour, decided by the caller
  unsigned threads = 0;  // io threads, one io_context each; 0: DefaultIoThreads()
  // Called once the listener is bound and listening and the io threads have started, before the
  // first accept.
  std::function<void(std::uint16_t port)> on_bound;
  ServeControl* control = nullptr;  // optional
};

// The cores this process may run on.
unsigned UsableCores();

// How many io threads serve when ServeConfig::threads is 0: one per usable core, but never so
// many that their own descriptors (three each, and three for the accepting thread) take more
// than a quarter of the process's descriptor limit; the rest is for connections. At least one.
unsigned DefaultIoThreads(unsigned usable_cores, std::uint64_t descriptor_limit);

// Builds the router (access logger, failure guard, GET /server_info), writes the start-up
// lines, opens the listener, accepts on the calling thread and serves connections on `threads`
// io threads more. Returns when
// the listener can't be opened or stops for good (the error says why: the listener failure
// text), or after control->Stop() (Done). Open connections end when it returns.
Status<> Serve(const ServeConfig& config);

}  // namespace tallyloom::server
