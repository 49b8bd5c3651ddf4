// Opening the listener and accepting connections.
#include "server/http/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <cerrno>
#include <exception>

#include "server/console/service_lines.h"
#include "server/http/session.h"
#include "support/time_format.h"

namespace tallyloom::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr int kKeepAliveSeconds = 15;

std::string LowerCaseMessage(const error_code& ec) {
  std::string text = ec.message();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

Error ListenError(std::string_view address, std::string_view call, const error_code& ec) {
  std::string text = "listen tcp ";
  text += address;
  text += ": ";
  text += call;
  text += ": ";
  text += LowerCaseMessage(ec);
  return Error{std::move(text)};
}

std::string AcceptErrorText(const tcp::acceptor& acceptor, const error_code& ec) {
  std::string text = "accept tcp ";
  error_code local_ec;
  const tcp::endpoint local = acceptor.local_endpoint(local_ec);
  if (!local_ec) {
    const asio::ip::address address = local.address();
    text += address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    text += ':';
    text += std::to_string(local.port());
  }
  text += ": accept4: ";
  text += LowerCaseMessage(ec);
  return text;
}

void ConfigureConnection(tcp::socket& socket) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  const int fd = socket.native_handle();
  const int seconds = kKeepAliveSeconds;
  // Options a peer can't observe in a way that matters: a failure leaves the defaults.
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

// Reports a session that ended by an exception: nothing a peer does should throw, so this is
// a fault of ours, and it must not pass unseen.
struct SessionEnded {
  ConsoleSink* console;
  const Clock* clock;
  void operator()(const std::exception_ptr& failure) const {
    if (!failure) return;
    std::string line;
    AppendLoggerStamp(line, ToLocalTime(clock->Now()));
    line += " http: connection ended by a failure: ";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      line += e.what();
    } catch (...) {
      line += "unknown failure";
    }
    line += '\n';
    console->Err(line);
  }
};

// Runs on the connection's own io thread.
struct StartSession {
  tcp::socket socket;
  const Router* router;
  ConsoleSink* console;
  SessionEnded ended;
  void operator()() {
    const asio::any_io_executor executor = socket.get_executor();
    auto session = RunSession(std::move(socket), router, console);
    asio::co_spawn(executor, std::move(session), ended);
  }
};

}  // namespace

Result<tcp::acceptor> OpenListener(asio::io_context& context, std::uint16_t port,
                                   std::string_view address) {
  tcp::acceptor acceptor(context);
  error_code ec;
  tcp::endpoint endpoint(tcp::v6(), port);
  acceptor.open(tcp::v6(), ec);
  if (ec == asio::error::address_family_not_supported) {
    endpoint = tcp::endpoint(tcp::v4(), port);
    ec.clear();
    acceptor.open(tcp::v4(), ec);
  }
  if (ec) return ListenError(address, "socket", ec);
  if (endpoint.protocol() == tcp::v6()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) return ListenError(address, "setsockopt", ec);
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return ListenError(address, "setsockopt", ec);
  acceptor.bind(endpoint, ec);
  if (ec) return ListenError(address, "bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return ListenError(address, "listen", ec);
  return acceptor;
}

Status<> PrepareForConnections(asio::io_context& context, std::string_view address) {
  try {
    const tcp::socket first_socket(context);
  } catch (const boost::system::system_error& e) {
    return ListenError(address, "epoll_create1", e.code());
  }
  return Done{};
}

bool IsTemporaryAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case EPERM:
    case ETIMEDOUT:
    // Linux passes a pending connection's network errors on through accept.
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

std::chrono::milliseconds NextAcceptDelay(std::chrono::milliseconds previous) {
  using std::chrono::milliseconds;
  if (previous <= milliseconds(0)) return milliseconds(5);
  return std::min(previous * 2, milliseconds(1000));
}

namespace {

void HandOver(tcp::socket socket, asio::io_context& target, const AcceptLoopParts& parts) {
  ConfigureConnection(socket);
  // The session's coroutine frame is made on the thread that will run it: made here, it would
  // sit in the accepting thread's heap between records Asio keeps, and the memory of closed
  // connections could not be given back.
  asio::post(target, StartSession{std::move(socket), parts.router, parts.console,
                                  SessionEnded{parts.console, parts.clock}});
}

// Connections taken at once after each accept, before the loop waits again.
constexpr int kAcceptBurst = 64;

}  // namespace

asio::awaitable<void> AcceptLoop(AcceptLoopParts parts) {
  // Only the burst below accepts without waiting; the awaited accept is unaffected.
  error_code ignored;
  parts.acceptor->non_blocking(true, ignored);
  std::chrono::milliseconds delay(0);
  for (;;) {
    asio::io_context& target = parts.contexts->Current();
    auto accept = parts.acceptor->async_accept(target, asio::as_tuple(asio::use_awaitable));
    auto [ec, accepted] = co_await std::move(accept);
    if (!ec) {
      delay = std::chrono::milliseconds(0);
      HandOver(tcp::socket(std::move(accepted)), target, parts);
      parts.contexts->Advance();
      // Take what is already queued, so that a crowd of new peers costs one trip through the
      // loop's queue, not one each (when the loop shared a busy io thread, taking them one wait
      // at a time left the last unanswered for a second and more). An error is left for the
      // next awaited accept to meet and report. The ring moves on only for a connection taken,
      // so that peers arriving one at a time are dealt to every io thread in turn.
      for (int i = 0; i < kAcceptBurst; ++i) {
        asio::io_context& next = parts.contexts->Current();
        error_code burst_ec;
        auto more = parts.acceptor->accept(next, burst_ec);
        if (burst_ec) break;
        HandOver(tcp::socket(std::move(more)), next, parts);
        parts.contexts->Advance();
      }
      continue;
    }
    // Closed by a stop: not a failure.
    if (ec == asio::error::operation_aborted || !parts.acceptor->is_open()) co_return;
    if (!IsTemporaryAcceptError(ec)) {
      *parts.stop_error = AcceptErrorText(*parts.acceptor, ec);
      co_return;
    }
    delay = NextAcceptDelay(delay);
    parts.console->Err(AcceptMessage(ToLocalTime(parts.clock->Now()),
                                     AcceptErrorText(*parts.acceptor, ec),
                                     std::chrono::duration_cast<std::chrono::nanoseconds>(delay)));
    parts.backoff_timer->expires_after(delay);
    auto wait = parts.backoff_timer->async_wait(asio::as_tuple(asio::use_awaitable));
    auto [wait_ec] = co_await std::move(wait);
    if (wait_ec == asio::error::operation_aborted) co_return;
  }
}

}  // namespace tallyloom::server
