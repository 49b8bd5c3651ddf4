// The listener: opening the dual-stack socket, and the accept loop that deals connections out to
// the io threads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/io_thread.h"
#include "server/http/router.h"
#include "support/clock.h"
#include "support/console_sink.h"
#include "support/result.h"

namespace tallyloom::server {

// Opens, configures, binds and listens on port of every local address: one IPv6 socket that
// also takes IPv4, or an IPv4 socket where the host has no IPv6. address is how the console
// names it (":8088"). The error says which call failed, as the console shows it:
// "listen tcp :8088: bind: address already in use".
Result<boost::asio::ip::tcp::acceptor> OpenListener(boost::asio::io_context& context,
                                                    std::uint16_t port, std::string_view address);

// Takes over a listening socket made by someone else (the service manager's, handed to the
// process at start) in place of opening one: passed is its descriptor, or why none can be taken.
// It must be a TCP socket that listens on port, of either address family; anything else is an
// error as the console shows it ("listen tcp :8088: passed socket 3: not listening"), and the
// descriptor is then left open, to its owner. Which address it is bound to is its maker's choice.
Result<boost::asio::ip::tcp::acceptor> AdoptListener(boost::asio::io_context& context,
                                                     const Result<int>& passed, std::uint16_t port,
                                                     std::string_view address);

// The node's listener: the passed one (AdoptListener) when one was handed over, else one opened
// on port (OpenListener).
Result<boost::asio::ip::tcp::acceptor> MakeListener(boost::asio::io_context& context,
                                                    const std::optional<Result<int>>& passed,
                                                    std::uint16_t port, std::string_view address);

// Makes now the descriptors that Asio makes with an io_context's first socket or timer (its
// epoll instance, wake-up event and timer). Left to the first connection, they would be made
// in the middle of descriptor exhaustion, and their failure is an exception that would end the
// accept loop for good. The error names the call as the listener's errors do.
Status<> PrepareForConnections(boost::asio::io_context& context, std::string_view address);

// Accept errors that pass (descriptors or memory running out, a connection aborted before it
// was taken, network errors of a pending connection): wait and try again. Anything else ends
// the listener.
bool IsTemporaryAcceptError(const boost::system::error_code& ec);

// The wait after a temporary accept error, given the wait before it (zero after a success):
// 5 ms, doubled on each further failure in a row, at most 1 s.
std::chrono::milliseconds NextAcceptDelay(std::chrono::milliseconds previous);

// "accept tcp [::]:8088: accept4: too many open files": the accept message's error text.
std::string TextOfAcceptError(const boost::asio::ip::tcp::acceptor& acceptor,
                              const boost::system::error_code& ec);

// Sets what every accepted connection gets: TCP no-delay, and keep-alive probes every 15 s.
void ConfigureConnection(int fd);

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
// text); closing the acceptor ends it without one. Each connection gets TCP no-delay and
// keep-alive probes every 15 s and a session of its own on the next io thread in turn.
boost::asio::awaitable<std::optional<Error>> AcceptLoop(AcceptLoopParts parts);

}  // namespace tallyloom::server
