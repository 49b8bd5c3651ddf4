// Whether this kernel lets the process serve on io_uring, asked once at start.
#pragma once

#include <liburing.h>

#include "server/http/uring/ring.h"
#include "support/result.h"

namespace tallyloom::server::uring {

// Sets up, once, what the core needs of the kernel (a ring restricted as an io thread's is,
// buffers lent to it, a multishot receive into one of them on a socket pair) and takes it down
// again. An error (a system-call filter, a disabled io_uring, a kernel too old) says which step
// failed. set_up: the kernel's ring set-up, a seam for tests.
Status<> ProbeKernel(Ring::SetUpCall set_up = io_uring_queue_init_params);

// The probe's verdict on the completion of its receive of one byte: only a multishot receive
// (one that goes on) that took the byte into a lent buffer will do.
Status<> ProbeReceiveVerdict(const io_uring_cqe& cqe);

}  // namespace tallyloom::server::uring
