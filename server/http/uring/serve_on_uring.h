// Serving on the io_uring core, and whether this kernel lets the process do so.
#pragma once

#include <string_view>

#include "server/http/router.h"
#include "server/http/serve.h"
#include "support/result.h"

namespace tallyloom::server::uring {

// Sets up, once, what the core needs of the kernel (a ring, buffers lent to it, a multishot
// receive on a socket pair) and takes it down again. An error (a system-call filter, a disabled
// io_uring, a kernel too old) says which step failed.
Status<> ProbeKernel();

// Serve's work on this core: listener, accepting thread, io_threads io threads; the same
// start, stop and errors as the Asio core's.
Status<> ServeOnUring(const ServeConfig& config, const Router& router, std::string_view address,
                      unsigned io_threads);

}  // namespace tallyloom::server::uring
