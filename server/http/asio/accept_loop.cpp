// Accepting connections on the Asio core.
#include "server/http/asio/accept_loop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <string>

#include "server/console/service_lines.h"
#include "server/http/asio/session.h"
#include "server/http/connection/accepting.h"
#include "server/http/connection/listening_socket.h"
#include "server/http/connection/peer_address.h"
#include "support/time_format.h"

namespace tallyloom::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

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

// Posted to the connection's own io thread, where it starts the session.
struct StartSessionThere {
  IoSocket socket;
  tcp::endpoint peer;
  IoThread* io_thread;
  SessionShared shared;
  void operator()() {
    StartSession(std::move(socket), PeerAddressOf(peer.data(), peer.size()), shared, *io_thread);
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

// Takes what is already queued, the rest of the burst. An error is left for the next awaited
// accept to meet and report.
void AcceptQueued(RoundRobin& io_threads, const AcceptLoopParts& parts) {
  for (int i = 1; i < kAcceptBurst; ++i) {
    error_code ec;
    tcp::endpoint peer;
    IoSocket accepted = parts.acceptor->accept(io_threads.Current().context(), peer, ec);
    if (ec) return;
    DealOut(std::move(accepted), peer, io_threads, parts);
  }
}

int ErrorNumber(const error_code& ec) {
  return ec.category() == boost::system::system_category() ? ec.value() : EINVAL;
}

}  // namespace

Result<tcp::acceptor> TakeListeningSocket(asio::io_context& context, int fd, bool handed_over,
                                          std::string_view address) {
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
  tcp::acceptor acceptor(context);
  error_code ec;
  acceptor.assign(local.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
  if (!ec) return acceptor;
  if (handed_over) return AdoptError(address, fd, SystemCallErrorText("epoll_ctl", ec.value()));
  ::close(fd);
  return Error{ListenErrorText(address, "socket", ec.value())};
}

Status<> PrepareForConnections(asio::io_context& context, std::string_view address) {
  try {
    const tcp::socket first_socket(context);
  } catch (const boost::system::system_error& e) {
    return Error{ListenErrorText(address, "epoll_create1", e.code().value())};
  }
  return Done{};
}

asio::awaitable<std::optional<Error>> AcceptLoop(AcceptLoopParts parts) {
  // Only the burst accepts without waiting; the awaited accept is unaffected.
  error_code ignored;
  parts.acceptor->non_blocking(true, ignored);
  const int listener = parts.acceptor->native_handle();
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
    const int error_number = ErrorNumber(ec);
    if (!IsTemporaryAcceptError(error_number)) {
      co_return Error{TextOfAcceptError(listener, error_number)};
    }
    delay = NextAcceptDelay(delay);
    std::string message =
        AcceptMessage(ToLocalTime(parts.clock->Now()), TextOfAcceptError(listener, error_number),
                      std::chrono::duration_cast<std::chrono::nanoseconds>(delay));
    // Not waited for: a stalled standard error must not stop accepting.
    (void)parts.console->ErrWithoutBlocking(message);
    parts.backoff_timer->expires_after(delay);
    auto wait = parts.backoff_timer->async_wait(asio::as_tuple(asio::use_awaitable));
    auto [wait_ec] = co_await std::move(wait);
    if (wait_ec == asio::error::operation_aborted) co_return std::nullopt;
  }
}

}  // namespace tallyloom::server
