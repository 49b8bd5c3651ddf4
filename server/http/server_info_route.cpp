// The /server_info route handler.
#include "server/http/server_info_route.h"

namespace tallyloom::server {

Status<Failure> ServeServerInfo(Context& ctx, const SystemQueries& queries) {
  Result<SysInfo> info = ServerInfo(queries);
  // The stack is captured here, while this handler is still running; once it has returned, its
  // frame would be missing from the trace.
  if (!info.ok()) return Failure{std::move(info).error().message, boost::stacktrace::stacktrace()};
  ctx.content_type = "application/json; charset=utf-8";
  AppendJson(ctx.body, *info);
  return Done{};
}

}  // namespace tallyloom::server
