// The accepting thread of the io_uring core: it waits for the listener with poll(2), accepts
// with accept4(2) and deals each new connection to the next io thread in turn. The listener is
// kept out of every ring: a ring's accept checks the descriptor limit as it stood when the
// accept was submitted, and a ring whose process has ended lets go of its files only later, so
// the port would stay taken for a while after the node is gone.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "server/http/uring/io_loop.h"
#include "support/clock.h"
#include "support/console_sink.h"
#include "support/result.h"

namespace tallyloom::server::uring {

struct AcceptParts {
  boost::asio::ip::tcp::acceptor* acceptor = nullptr;  // open and listening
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
  Mailbox stop_;  // only its eventfd: written by a stop request
};

}  // namespace tallyloom::server::uring
