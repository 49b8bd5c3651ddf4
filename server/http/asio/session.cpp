// A connection on the Asio core: its protocol's actions carried out with Asio's operations,
// from the wait between requests to the close.
#include "server/http/asio/session.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "server/http/connection/connection_protocol.h"

namespace tallyloom::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Kind = Action::Kind;
// Operations are awaited in place: with use_awaitable each would get a coroutine frame of its own.
constexpr auto kInPlace = asio::as_tuple(asio::deferred);
using LingerTimer =
    asio::basic_waitable_timer<std::chrono::steady_clock,
                               asio::wait_traits<std::chrono::steady_clock>, IoExecutor>;

struct SessionEnded {
  SessionShared shared;
  void operator()(const std::exception_ptr& failure) const {
    ReportSessionFailure(shared, failure);
  }
};

// Counts the connection on its io thread; the close that brings the open ones back below the
// pool's size has the memory that the others left given back.
class CountedSession {
 public:
  explicit CountedSession(IoThread& io_thread) : io_thread_(io_thread) {
    io_thread_.memory().SessionOpened();
  }
  ~CountedSession() {
    if (!io_thread_.memory().SessionClosed()) return;
    // Posted, because this connection's own memory is freed only after the destructor.
    try {
      IoThread& io_thread = io_thread_;
      asio::post(io_thread.context(), [&io_thread] { io_thread.memory().ReleaseFreedMemory(); });
    } catch (const std::exception&) {
      // No memory to post with: the memory stays with the process, nothing is lost.
    }
  }
  CountedSession(const CountedSession&) = delete;
  CountedSession& operator=(const CountedSession&) = delete;

 private:
  IoThread& io_thread_;
};

// One connection across its requests. Between requests its protocol holds no request state,
// and the first bytes of the next request land in first_read (see kFirstReadBytes); on a
// crowded io thread that is then all the connection holds, with one pending read (see
// WaitForRequest).
struct Connection {
  Connection(IoSocket accepted, const PeerAddress& peer, const SessionShared& service,
             IoThread& thread)
      : counted(thread),
        socket(std::move(accepted)),
        shared(service),
        io_thread(thread),
        protocol(peer) {}

  ConnectionContext Context() const { return {shared, io_thread.memory()}; }

  const CountedSession counted;  // first: the count drops once everything else is gone
  IoSocket socket;
  const SessionShared shared;
  IoThread& io_thread;
  ConnectionProtocol protocol;
  std::array<char, kFirstReadBytes> first_read;
};
using ConnectionPtr = std::unique_ptr<Connection>;

void WaitForRequest(ConnectionPtr connection);
IoTask<void> CarryOut(ConnectionPtr owned, Action action);

// The pending read of a connection between requests; it owns the connection.
struct FirstBytes {
  ConnectionPtr connection;
  void operator()(const error_code& ec, std::size_t got) {
    if (ec) return;  // the peer closed or failed: the connection ends with this handler
    const SessionEnded ended{connection->shared};
    Connection& waiting = *connection;
    const Action action = waiting.protocol.Received(
        waiting.Context(), std::string_view(waiting.first_read.data(), got));
    try {
      asio::co_spawn(waiting.io_thread.context(), CarryOut(std::move(connection), action), ended);
    } catch (const std::exception&) {
      ended(std::current_exception());  // no memory for the coroutine: this connection ends
    }
  }
};

}  // namespace

void StartSession(IoSocket socket, const PeerAddress& peer, const SessionShared& shared,
                  IoThread& io_thread) {
  WaitForRequest(std::make_unique<Connection>(std::move(socket), peer, shared, io_thread));
}

namespace {

// The wait for a new connection's first request, and between requests on a crowded io thread: a
// plain read with a handler, so that the idle connection keeps no coroutine frame, only its
// Connection and the pending read. Against the wait inside the coroutine it costs a coroutine
// started for every request (docs/PERFORMANCE.md "What did not pay"); to measure the two again,
// build the node once with kMostWaitingInCoroutine below 128 and run, 128 connections per io
// thread:
//   bench/ab.py LOW/tallyloom THIS/tallyloom --path /nope --conns 512 --rounds 6
void WaitForRequest(ConnectionPtr connection) {
  Connection& waiting = *connection;
  waiting.socket.async_read_some(asio::buffer(waiting.first_read),
                                 FirstBytes{std::move(connection)});
}

// A receive within a request: straight into the request's input.
IoTask<Action> ReceiveMore(Connection& connection) {
  ConnectionProtocol& protocol = connection.protocol;
  const std::span<char> space = protocol.ReceiveSpace(connection.Context());
  auto [ec, got] = co_await connection.socket.async_read_some(
      asio::buffer(space.data(), space.size()), kInPlace);
  if (ec) co_return protocol.InputEnded(connection.Context());
  co_return protocol.ReceivedInPlace(connection.Context(), got);
}

IoTask<Action> Send(Connection& connection, std::string_view bytes) {
  auto [ec, sent] = co_await asio::async_write(connection.socket, asio::buffer(bytes), kInPlace);
  if (ec) co_return connection.protocol.SendFailed(connection.Context());
  co_return connection.protocol.Sent(connection.Context(), sent);
}

// Waits until the console lets the connection go on, from whichever thread: the io thread goes
// on with other connections meanwhile.
IoTask<Action> WaitForConsole(Connection& connection) {
  const IoExecutor executor = connection.socket.get_executor();
  Action refused;
  co_await asio::async_initiate<decltype(asio::deferred), void()>(
      [&connection, &refused, executor](auto handler) {
        auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
        refused = connection.protocol.WhenConsoleReady(connection.Context(), [executor, waiting] {
          asio::post(executor, std::move(*waiting));
        });
        // No wait to be had: nothing will wake the connection, which closes now.
        if (refused.kind == Kind::kClose) asio::post(executor, std::move(*waiting));
      },
      asio::deferred);
  if (refused.kind == Kind::kClose) co_return refused;
  co_return connection.protocol.ConsoleReady(connection.Context());
}

IoTask<void> DiscardInput(Connection& connection) {
  for (;;) {
    const Action action = co_await ReceiveMore(connection);
    if (action.kind == Kind::kClose) co_return;
  }
}

// The protocol's linger: our side shut down, what the peer still sends read and dropped until it
// closes, the protocol has dropped enough, or the linger's time is up; then the close.
IoTask<void> Linger(Connection& connection) {
  IoSocket& socket = connection.socket;
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  using namespace asio::experimental::awaitable_operators;
  LingerTimer timer(socket.get_executor(), kLingerTime);
  auto discard = DiscardInput(connection);
  auto wait = timer.async_wait(asio::use_awaitable_t<IoExecutor>());
  auto first = std::move(discard) || std::move(wait);
  try {
    co_await std::move(first);
  } catch (const std::exception&) {
    // Both failed: the connection is gone either way.
  }
}

// The requests of a connection from the first bytes of one on, each action of its protocol in
// turn. On a crowded io thread it ends when the connection waits for its next request, and the
// wait holds no frame; otherwise it waits here, for as long as the connection lives.
IoTask<void> CarryOut(ConnectionPtr owned, Action action) {
  Connection& connection = *owned;
  for (;;) {
    switch (action.kind) {
      case Kind::kReceive: {
        if (!connection.protocol.Idle()) {
          action = co_await ReceiveMore(connection);
          break;
        }
        if (connection.io_thread.memory().Crowded()) {
          WaitForRequest(std::move(owned));
          co_return;
        }
        // Between requests the wait is this frame's own, into first_read: a nested coroutine's
        // frame would wait beside it for as long as the peer is quiet.
        auto [ec, got] = co_await connection.socket.async_read_some(
            asio::buffer(connection.first_read), kInPlace);
        const ConnectionContext context = connection.Context();
        action = ec ? connection.protocol.InputEnded(context)
                    : connection.protocol.Received(
                          context, std::string_view(connection.first_read.data(), got));
        break;
      }
      case Kind::kSend:
        action = co_await Send(connection, action.bytes);
        break;
      case Kind::kWaitForConsole:
        action = co_await WaitForConsole(connection);
        break;
      case Kind::kLinger:
        co_await Linger(connection);
        co_return;
      default:  // kClose; this core asks for no lines before sends, and always has an action
        co_return;
    }
  }
}

}  // namespace
}  // namespace tallyloom::server
