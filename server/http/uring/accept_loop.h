// The accepting thread of the io_uring core: it waits for the listener with poll(2), accepts
// with accept4(2) and deals each new connection to the next io thread in turn. The listener is
// kept out of every ring: a ring's accept checks the descriptor limit as it stood when the
// accept was submitted, and a ring whose process has ended lets go of its files only later, so
// the port would stay taken for a while after the node is gone.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "server/http/uring/io_loop.h"
#include "server/http/uring/wakeup_event.h"
#include "support/clock.h"
#include "support/console_sink.h"
#include "support/result.h"

namespace tallyloom::server::uring {

struct AcceptParts {
  int listener = -1;  // listening, and left open
  std::vector<std::unique_ptr<IoLoop>>* io_loops = nullptr;
  ConsoleSink* console = nullptr;
  const Clock* clock = nullptr;
  std::stop_token stop;
};

class AcceptLoop {
 public:
  // Makes the stop signal's descriptor, before the listener is announced.
  Status<> SetUp() { return stop_.Open(); }
  // Accepts until the listener fails for good (its error, as the Asio core's accept loop gives
  // it) or a stop is requested (nullopt). Temporary errors get the accept message and the same
  // growing waits as there.
  std::optional<Error> Run(const AcceptParts& parts);

 private:
  // Waits until the listener has connections (true) or a stop is requested (false); after a
  // temporary error, until its wait is over first.
  Result<bool> WaitForConnections();
  // Accepts up to kAcceptBurst connections and deals them out; a permanent error ends serving.
  std::optional<Error> AcceptBurst();
  void BackOff(int error_number);

  AcceptParts parts_;
  WakeupEvent stop_;  // raised by a stop request
  std::chrono::milliseconds delay_{0};
  std::optional<std::chrono::steady_clock::time_point> backing_off_until_;
  // Connections dealt out during one burst, for each io thread: one wake-up per thread.
  std::vector<std::vector<Letter>> dealt_;
  std::size_t next_ = 0;
};

}  // namespace tallyloom::server::uring
