// The route handler of GET /server_info: a fresh snapshot of the host as JSON.
#pragma once

#include <string_view>

#include "server/http/chain.h"
#include "server/sysinfo.h"

namespace tallyloom::server {

// The name the start-up route line shows for the handler.
inline constexpr std::string_view kServeServerInfoName = "tallyloom::server::ServeServerInfo";

// Takes a snapshot through queries and answers 200 with its JSON form. Reads nothing of the
// request. A failed snapshot is raised (with the call stack) before anything is written.
Status<Failure> ServeServerInfo(Context& ctx, const SystemQueries& queries);

}  // namespace tallyloom::server
