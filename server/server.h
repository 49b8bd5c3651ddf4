// Server: the node's HTTP information service on port 8088, and its one route.
#pragma once

#include "server/http/chain.h"
#include "server/http/router.h"
#include "server/sysinfo/sysinfo.h"

namespace tallyloom::server {

// Builds the router, writes the start-up lines, opens ":8088" and serves until the listener
// stops. Returns only when the listener can't be opened or stops for good; the reason is
// reported on the console and not passed on, so the caller can't tell why it returned.
void Server();

// Registers GET /server_info on router, answered from snapshots taken through queries (which
// must outlive the router).
void AddServerInfoRoute(Router& router, const SystemQueries& queries);

// The route's handler: takes a snapshot through queries and answers 200 with its JSON form.
// Reads nothing of the request. A failed snapshot is raised (with the call stack) before
// anything is written.
Status<Failure> ServeServerInfo(Context& ctx, const SystemQueries& queries);

}  // namespace tallyloom::server
