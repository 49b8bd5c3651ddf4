// Serving on the Asio core.
#pragma once

#include <string_view>

#include "server/http/router.h"
#include "server/http/serve.h"
#include "support/result.h"

namespace tallyloom::server {

// Serve's work on this core: the listener, io_threads io threads, the accept loop on the calling
// thread; the same start, stop and errors as the io_uring core's.
Status<> ServeOnAsio(const ServeConfig& config, const Router& router, std::string_view address,
                     unsigned io_threads);

}  // namespace tallyloom::server
