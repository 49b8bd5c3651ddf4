// The per-connection task: read a request, answer it, read the next, until the connection ends.
#pragma once

#include "server/http/io_thread.h"
#include "server/http/router.h"
#include "support/console_sink.h"

namespace tallyloom::server {

// Serves one accepted connection on io_thread, the thread whose context runs it. Requests are
// answered one after another, pipelined ones in order; a request the reader refuses gets the
// HTTP layer's own answer and the connection closes. There is no time limit: an idle or slow
// peer keeps its connection. Never throws for anything a peer does. router and console (where
// access-log lines go) must outlive the task.
IoTask<void> RunSession(IoSocket socket, const Router& router, ConsoleSink& console,
                        IoThread& io_thread);

}  // namespace tallyloom::server
