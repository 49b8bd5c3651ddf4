// Opening the listener and accepting connections.
#include "server/http/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <string>

#include "server/console/service_lines.h"
#include "server/http/peer_address.h"
#include "server/http/session.h"
#include "support/digits.h"
#include "support/time_format.h"

namespace tallyloom::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr int kKeepAliveSeconds = 15;
// Connections taken at once after each accept, before the loop waits again.
constexpr int kAcceptBurst = 64;

// The io threads in turn. Used by the accept loop alone, so it needs no lock.
class RoundRobin {
 public:
  explicit RoundRobin(const std::vector<std::unique_ptr<IoThread>>& io_threads)
      : io_threads_(io_threads) {}
  // The io thread for the next connection; it stays the same until a connection is dealt to it,
  // so that peers arriving one at a time go to every io thread in turn.
  IoThread& Current() const { return *io_threads_[next_]; }
  void Advance() { next_ = (next_ + 1) % io_threads_.size(); }

 private:
  const std::vector<std::unique_ptr<IoThread>>& io_threads_;
  std::size_t next_ = 0;
};

void DealOut(IoSocket socket, const tcp::endpoint& peer, RoundRobin& io_threads,
             const AcceptLoopParts& parts);
void AcceptQueued(RoundRobin& io_threads, const AcceptLoopParts& parts);

Error ListenError(std::string_view address, std::string_view call, const error_code& ec) {
  return Error{ListenErrorText(address, call, ec.value())};
}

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

namespace {

Error AdoptError(std::string_view address, int fd, std::string_view why) {
  std::string text = "listen tcp ";
  text += address;
  text += ": passed socket ";
  AppendDigits(text, fd);
  text += ": ";
  text += why;
  return Error{std::move(text)};
}

int SocketOption(int fd, int level, int name, int& value) {
  socklen_t size = sizeof value;
  return ::getsockopt(fd, level, name, &value, &size) == 0 ? 0 : errno;
}

}  // namespace

Result<tcp::acceptor> AdoptListener(asio::io_context& context, const Result<int>& passed,
                                    std::uint16_t port, std::string_view address) {
  if (!passed.ok()) {
    return Error{"listen tcp " + std::string(address) + ": " + passed.error().message};
  }
  const int fd = *passed;
  int type = 0;
  int protocol = 0;
  int listening = 0;
  if (const int error = SocketOption(fd, SOL_SOCKET, SO_TYPE, type); error != 0) {
    return AdoptError(address, fd, SystemCallErrorText("getsockopt", error));
  }
  (void)SocketOption(fd, SOL_SOCKET, SO_PROTOCOL, protocol);
  (void)SocketOption(fd, SOL_SOCKET, SO_ACCEPTCONN, listening);
  sockaddr_storage local{};
  socklen_t local_size = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) {
    return AdoptError(address, fd, SystemCallErrorText("getsockname", errno));
  }
  const bool inet = local.ss_family == AF_INET || local.ss_family == AF_INET6;
  if (!inet || type != SOCK_STREAM || protocol != IPPROTO_TCP) {
    return AdoptError(address, fd, "not a TCP socket");
  }
  if (listening == 0) return AdoptError(address, fd, "not listening");
  const std::uint16_t bound = local.ss_family == AF_INET
                                  ? ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port)
                                  : ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
  if (bound != port) {
    std::string why = "on port ";
    AppendDigits(why, bound);
    why += ", not ";
    AppendDigits(why, port);
    return AdoptError(address, fd, why);
  }
  tcp::acceptor acceptor(context);
  error_code ec;
  acceptor.assign(local.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
  if (ec) return AdoptError(address, fd, SystemCallErrorText("epoll_ctl", ec.value()));
  return acceptor;
}

Result<tcp::acceptor> MakeListener(asio::io_context& context,
                                   const std::optional<Result<int>>& passed, std::uint16_t port,
                                   std::string_view address) {
  if (passed) return AdoptListener(context, *passed, port, address);
  return OpenListener(context, port, address);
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

asio::awaitable<std::optional<Error>> AcceptLoop(AcceptLoopParts parts) {
  // Only the burst accepts without waiting; the awaited accept is unaffected.
  error_code ignored;
  parts.acceptor->non_blocking(true, ignored);
  RoundRobin io_threads(*parts.io_threads);
  std::chrono::milliseconds delay(0);
  for (;;) {
    tcp::endpoint peer;
    auto accept = parts.acceptor->async_accept(io_threads.Current().context(), peer,
                                               asio::as_tuple(asio::use_awaitable));
    auto [ec, accepted] = co_await std::move(accept);
    if (!ec) {
      delay = std::chrono::milliseconds(0);
      DealOut(std::move(accepted), peer, io_threads, parts);
      AcceptQueued(io_threads, parts);
      continue;
    }
    // Closed by a stop: not a failure.
    if (ec == asio::error::operation_aborted || !parts.acceptor->is_open()) co_return std::nullopt;
    if (!IsTemporaryAcceptError(ec)) co_return Error{TextOfAcceptError(*parts.acceptor, ec)};
    delay = NextAcceptDelay(delay);
    std::string message =
        AcceptMessage(ToLocalTime(parts.clock->Now()), TextOfAcceptError(*parts.acceptor, ec),
                      std::chrono::duration_cast<std::chrono::nanoseconds>(delay));
    // Not waited for: a stalled standard error must not stop accepting.
    (void)parts.console->ErrWithoutBlocking(message);
    parts.backoff_timer->expires_after(delay);
    auto wait = parts.backoff_timer->async_wait(asio::as_tuple(asio::use_awaitable));
    auto [wait_ec] = co_await std::move(wait);
    if (wait_ec == asio::error::operation_aborted) co_return std::nullopt;
  }
}

namespace {

// The listener's address as "[::]:8088" or "0.0.0.0:8088"; empty when the system can't tell it.
std::string LocalAddressText(const tcp::acceptor& acceptor) {
  std::string text;
  error_code local_ec;
  const tcp::endpoint local = acceptor.local_endpoint(local_ec);
  if (!local_ec) {
    const asio::ip::address address = local.address();
    text += address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    text += ':';
    AppendDigits(text, local.port());
  }
  return text;
}

}  // namespace

std::string TextOfAcceptError(const tcp::acceptor& acceptor, const error_code& ec) {
  return AcceptErrorText(LocalAddressText(acceptor), ec.value());
}

void ConfigureConnection(int fd) {
  const int on = 1;
  const int seconds = kKeepAliveSeconds;
  // Options a peer can't observe in a way that matters: a failure leaves the defaults.
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

namespace {

// Posted to the connection's own io thread, where it starts the session.
struct StartSessionThere {
  IoSocket socket;
  tcp::endpoint peer;
  IoThread* io_thread;
  SessionShared shared;
  void operator()() {
    StartSession(std::move(socket), PeerAddressText(peer.data(), peer.size()), shared, *io_thread);
  }
};

// Hands a connection to the next io thread. What the connection holds is made on the thread that
// will run it: made here, it would sit in the accepting thread's heap between records Asio keeps,
// and the memory of closed connections could not be given back.
void DealOut(IoSocket socket, const tcp::endpoint& peer, RoundRobin& io_threads,
             const AcceptLoopParts& parts) {
  ConfigureConnection(socket.native_handle());
  IoThread& io_thread = io_threads.Current();
  asio::post(io_thread.context(),
             StartSessionThere{std::move(socket), peer, &io_thread,
                               SessionShared{parts.router, parts.console, parts.clock}});
  io_threads.Advance();
}

// Takes what is already queued, so that many new peers at once cost one trip through the loop's
// queue, not one each. An error is left for the next awaited accept to meet and report.
void AcceptQueued(RoundRobin& io_threads, const AcceptLoopParts& parts) {
  for (int i = 0; i < kAcceptBurst; ++i) {
    error_code ec;
    tcp::endpoint peer;
    IoSocket accepted = parts.acceptor->accept(io_threads.Current().context(), peer, ec);
    if (ec) return;
    DealOut(std::move(accepted), peer, io_threads, parts);
  }
}

}  // namespace
}  // namespace tallyloom::server
