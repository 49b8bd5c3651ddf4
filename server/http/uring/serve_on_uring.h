// Serving on the io_uring core.
#pragma once

#include <string_view>

#include "server/http/router.h"
#include "server/http/serve.h"
#include "support/result.h"

namespace tallyloom::server::uring {

// Serve's work on this core: listener, accepting thread, io_threads io threads; the same
// start, stop and errors as the Asio core's.
Status<> ServeOnUring(const ServeConfig& config, const Router& router, std::string_view address,
                      unsigned io_threads);

}  // namespace tallyloom::server::uring
