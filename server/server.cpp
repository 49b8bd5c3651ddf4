// Server(): the node's HTTP information service on ":8088", over the real host and console.
#include "server/server.h"

#include "server/console/access_log.h"
#include "server/console/run_mode.h"
#include "server/http/serve.h"
#include "server/readiness.h"
#include "server/sysinfo.h"
#include "support/clock.h"
#include "support/console_sink.h"

namespace tallyloom::server {

void Server() {
  ServeConfig config;
  config.port = 8088;
  config.queries = &HostSystemQueries();
  config.console = &ProcessConsole();
  config.clock = &SystemClock();
  config.run_mode = ProcessRunMode();
  config.colour = DecideProcessColour();
  config.on_bound = [](std::uint16_t /*port*/) { TellServiceManagerReady(); };
  // The caller can't tell why serving ended: the reason is on the console already.
  (void)Serve(config);
}

}  // namespace tallyloom::server
