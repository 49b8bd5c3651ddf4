// Accepting on the Asio core: the listening socket in an acceptor, the accept loop that deals
// connections out to the io threads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "server/http/asio/io_thread.h"
#include "server/http/router.h"
#include "support/clock.h"
#include "support/console_sink.h"
#include "support/result.h"

namespace tallyloom::server {

// Puts the listening socket fd (see MakeListeningSocket) in an acceptor of context, which owns
// it from then on. When that fails the error is the listener's, as the console shows it, and a
// socket handed over at start is left open, to its owner.
Result<boost::asio::ip::tcp::acceptor> TakeListeningSocket(boost::asio::io_context& context, int fd,
                                                           bool handed_over,
                                                           std::string_view address);

// Makes now the descriptors that Asio makes with an io_context's first socket or timer (its
// epoll instance, wake-up event and timer). Left to the first connection, they would be made
// in the middle of descriptor exhaustion, and their failure is an exception that would end the
// accept loop for good. The error names the call as the listener's errors do.
Status<> PrepareForConnections(boost::asio::io_context& context, std::string_view address);

// What the accept loop needs; every pointer must outlive the loop.
struct AcceptLoopParts {
  boost::asio::ip::tcp::acceptor* acceptor = nullptr;
  // Created before serving starts: it must not be the process's first timer, made in the
  // middle of descriptor exhaustion.
  boost::asio::steady_timer* backoff_timer = nullptr;
  const std::vector<std::unique_ptr<IoThread>>* io_threads = nullptr;
  const Router* router = nullptr;
  ConsoleSink* console = nullptr;
  const Clock* clock = nullptr;
};

// Accepts until the acceptor fails for good, and returns that error (the listener failure
// text); closing the acceptor ends it without one. Each connection gets ConfigureConnection's
// options and a session of its own on the next io thread in turn.
boost::asio::awaitable<std::optional<Error>> AcceptLoop(AcceptLoopParts parts);

}  // namespace tallyloom::server
