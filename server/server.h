// Server: the node's HTTP information service on port 8088.
#pragma once

namespace tallyloom::server {

// Builds the router, writes the start-up lines, opens ":8088" and serves until the listener
// stops. Returns only when the listener can't be opened or stops for good; the reason is
// reported on the console and not passed on, so the caller can't tell why it returned.
void Server();

}  // namespace tallyloom::server
