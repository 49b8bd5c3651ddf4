// Server(): the node's HTTP information service on ":8088", over the real host and console.
#include "server/server.h"

#include <string_view>

#include "server/console/access_log.h"
#include "server/console/run_mode.h"
#include "server/http/serve.h"
#include "server/readiness.h"
#include "support/clock.h"
#include "support/console_sink.h"

namespace tallyloom::server {
namespace {

// The start-up route line names the handler so.
constexpr std::string_view kServeServerInfoName = "tallyloom::server::ServeServerInfo";

}  // namespace

void Server() {
  const SystemQueries& queries = HostSystemQueries();
  ServeConfig config;
  config.port = 8088;
  config.passed_listener = ListenerFromServiceManager();
  config.add_routes = [&queries](Router& router) { AddServerInfoRoute(router, queries); };
  config.console = &ProcessConsole();
  config.clock = &SystemClock();
  config.run_mode = ProcessRunMode();
  config.colour = DecideProcessColour();
  config.core = ProcessCore();
  config.on_bound = [](std::uint16_t /*port*/) { TellServiceManagerReady(); };
  // The caller can't tell why serving ended: the reason is on the console already.
  (void)Serve(config);
}

void AddServerInfoRoute(Router& router, const SystemQueries& queries) {
  router.Get("/server_info", std::string(kServeServerInfoName),
             [&queries](Context& ctx) { return ServeServerInfo(ctx, queries); });
}

Status<Failure> ServeServerInfo(Context& ctx, const SystemQueries& queries) {
  Result<SysInfo> info = ServerInfo(queries);
  if (!info.ok()) return Failure{std::move(info).error().message, boost::stacktrace::stacktrace()};
  ctx.content_type = "application/json; charset=utf-8";
  AppendJson(ctx.body, *info);
  return Done{};
}

}  // namespace tallyloom::server
