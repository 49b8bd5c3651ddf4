// The per-connection work: read a request, answer it, read the next, until the connection ends.
#pragma once

#include "server/http/asio/io_thread.h"
#include "server/http/connection/peer_address.h"
#include "server/http/connection/session_shared.h"

namespace tallyloom::server {

// Serves one accepted connection on io_thread; call it on that thread, whose context runs it.
// Requests are answered one after another, pipelined ones in order; a request the reader
// refuses gets the HTTP layer's own answer and the connection closes. There is no time limit: an
// idle or slow peer keeps its connection. Nothing a peer does makes it throw; a failure of ours
// inside a request ends that connection and is reported on the console. peer: the address the
// accept gave, which the access log names.
void StartSession(IoSocket socket, const PeerAddress& peer, const SessionShared& shared,
                  IoThread& io_thread);

}  // namespace tallyloom::server
