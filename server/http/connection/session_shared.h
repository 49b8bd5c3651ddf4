// What every connection of the service uses, whichever core serves it.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <string>

#include "server/http/router.h"
#include "support/clock.h"
#include "support/console_sink.h"

namespace tallyloom::server {

// Must outlive every connection.
struct SessionShared {
  const Router* router = nullptr;
  ConsoleSink* console = nullptr;  // where access-log lines go, and a session's failure
  const Clock* clock = nullptr;    // stamps the report of a session that ends by a failure
};

// After the last answer, our side shut down: how long to read while waiting for the peer to
// close (and how much: kLingerBytes).
inline constexpr std::chrono::milliseconds kLingerTime{500};

// Reports a request that ended by an exception: nothing a peer does should throw, so this is a
// fault of ours, and it must not pass unseen. Nothing when failure is null.
void ReportSessionFailure(const SessionShared& shared, const std::exception_ptr& failure);

}  // namespace tallyloom::server
