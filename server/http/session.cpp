// A connection's work, from the top: the wait between requests, serving requests, reading one,
// sending an answer, closing.
#include "server/http/session.h"

#include <algorithm>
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
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "server/console/access_log.h"
#include "server/http/connection/request_state.h"

namespace tallyloom::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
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

// One connection across its requests. Between requests its request state is in the io thread's
// pool, and the first bytes of the next request land in first_read (see kFirstReadBytes); on a
// crowded io thread it is then all that the connection holds, with one pending read (see
// WaitForRequest).
struct Connection {
  Connection(IoSocket peer, std::string peer_address, const SessionShared& service,
             IoThread& thread)
      : counted(thread),
        socket(std::move(peer)),
        client_ip(std::move(peer_address)),
        shared(service),
        io_thread(thread) {}

  // Between requests: gives the request state back to the io thread's pool, unless bytes of the
  // next request are in it already. True when it went back.
  bool GiveBackIdleRequestState() {
    if (request != nullptr && !request->Idle()) return false;
    io_thread.memory().GiveBack(request);
    return true;
  }
  // The first bytes of a request are in first_read: takes a request state for them.
  void TakeRequestState(std::size_t got) {
    request = io_thread.memory().Take();
    std::memcpy(request->input.prepare(kMinRead).data(), first_read.data(), got);
    request->input.commit(got);
  }

  const CountedSession counted;  // first: the count drops once everything else is gone
  IoSocket socket;
  const std::string client_ip;
  const SessionShared shared;
  IoThread& io_thread;
  std::unique_ptr<RequestState> request;  // null while no byte of a request is in
  std::array<char, kFirstReadBytes> first_read;
};
using ConnectionPtr = std::unique_ptr<Connection>;

enum class Read {
  kRequest,  // a whole request is in connection.request->reader.head()
  kRefused,  // answer connection.request->reader.refusal() and close
  kNothing,  // no byte of a request but empty lines: wait for one as between requests
  kEnded,    // the peer closed or failed: no answer
};

void WaitForRequest(ConnectionPtr connection);
IoTask<void> ServeRequests(ConnectionPtr owned);
IoTask<Read> ReadRequest(Connection& connection);
IoTask<void> WaitForConsoleRoom(ConsoleSink& console, std::size_t bytes, IoExecutor executor);
IoTask<bool> SendAnswer(Connection& connection, std::size_t console_room);
IoTask<void> SendRefusal(Connection& connection);
IoTask<void> CloseAfterAnswer(Connection& connection);

// The pending read of a connection between requests; it owns the connection.
struct FirstBytes {
  ConnectionPtr connection;
  void operator()(const error_code& ec, std::size_t got) {
    if (ec) return;  // the peer closed or failed: the connection ends with this handler
    const SessionEnded ended{connection->shared};
    IoThread& io_thread = connection->io_thread;
    try {
      connection->TakeRequestState(got);
      asio::co_spawn(io_thread.context(), ServeRequests(std::move(connection)), ended);
    } catch (const std::exception&) {
      ended(std::current_exception());  // no memory for the request: this connection ends
    }
  }
};

}  // namespace

void StartSession(IoSocket socket, std::string peer_address, const SessionShared& shared,
                  IoThread& io_thread) {
  WaitForRequest(
      std::make_unique<Connection>(std::move(socket), std::move(peer_address), shared, io_thread));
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

// The requests of a connection from the first bytes of one on. On a crowded io thread it ends when
// the connection waits for its next request, and the wait holds no frame; otherwise it waits
// here, for as long as the connection lives.
IoTask<void> ServeRequests(ConnectionPtr owned) {
  Connection& connection = *owned;
  for (;;) {
    const Read read = co_await ReadRequest(connection);
    if (read == Read::kEnded) co_return;  // a peer that stops mid-request gets no answer
    if (read != Read::kNothing) {
      RequestState& request = *connection.request;
      const bool large = ReleaseAfterRequest(request);
      if (read == Read::kRefused) {
        co_await SendRefusal(connection);
        co_return;
      }
      const RequestHead& head = request.reader.head();
      // The console's bound on waiting lines is kept before the line is built, so that a
      // connection waiting for room holds only its request.
      std::size_t console_room = 0;
      ConsoleSink& console = *connection.shared.console;
      const std::size_t line_bound = ConsoleLineBound(head.method, head.path, head.parts.query);
      if (!console.HasRoomFor(line_bound)) {
        console_room = line_bound;
        co_await WaitForConsoleRoom(console, line_bound, connection.socket.get_executor());
      }
      connection.shared.router->Respond(head, connection.client_ip, request.response);
      ReleaseAfterRouting(request, large);
      if (!co_await SendAnswer(connection, console_room)) co_return;  // the peer went away
      ReleaseAfterAnswer(request, large);
      if (!head.keep_alive) {
        co_await CloseAfterAnswer(connection);
        co_return;
      }
    }
    if (connection.GiveBackIdleRequestState()) {
      if (connection.io_thread.memory().Crowded()) {
        WaitForRequest(std::move(owned));
        co_return;
      }
      // Few connections: waiting here keeps this frame but saves starting a coroutine for the
      // next request.
      auto [ec, got] =
          co_await connection.socket.async_read_some(asio::buffer(connection.first_read), kInPlace);
      if (ec) co_return;
      connection.TakeRequestState(got);
    }
  }
}

std::string_view Pending(const boost::beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  return {static_cast<const char*>(data.data()), data.size()};
}

// Reads until the reader has a whole request or refuses one, from the first bytes on.
IoTask<Read> ReadRequest(Connection& connection) {
  RequestReader& reader = connection.request->reader;
  boost::beast::flat_buffer& input = connection.request->input;
  reader.Begin(connection.shared.router->ReportsShowRequestHeads()
                   ? RequestReader::KeptHead::kWhole
                   : RequestReader::KeptHead::kRequestLine);
  bool head_read = false;
  for (;;) {
    std::size_t used = 0;
    const RequestReader::Event event = reader.Feed(Pending(input), used);
    input.consume(used);
    if (event == RequestReader::Event::kRequest) co_return Read::kRequest;
    if (event == RequestReader::Event::kRefused) co_return Read::kRefused;
    if (connection.request->Idle()) co_return Read::kNothing;
    if (!head_read && reader.HeadRead()) {
      head_read = true;
      ReleaseAfterHead(*connection.request);
    }
    if (reader.TakeContinueRequest()) {
      auto [ec, n] =
          co_await asio::async_write(connection.socket, asio::buffer(kContinueAnswer), kInPlace);
      if (ec) co_return Read::kEnded;
    }
    const std::size_t limit = reader.BufferLimit();
    if (input.size() >= limit) co_return Read::kEnded;  // the reader refuses first; never spin
    const std::size_t want =
        std::min(limit - input.size(), std::max(kMinRead, input.capacity() - input.size()));
    auto [ec, n] = co_await connection.socket.async_read_some(input.prepare(want), kInPlace);
    if (ec) co_return Read::kEnded;
    input.commit(n);
  }
}

// Waits until the console calls `when` back, from whichever thread: the io thread goes on with
// other connections meanwhile.
template <typename When>
IoTask<void> WaitForConsole(When when, IoExecutor executor) {
  co_await asio::async_initiate<decltype(asio::deferred), void()>(
      [&when, executor](auto handler) {
        auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
        when([executor, waiting] { asio::post(executor, std::move(*waiting)); });
      },
      asio::deferred);
}

IoTask<void> WaitForConsoleRoom(ConsoleSink& console, std::size_t bytes, IoExecutor executor) {
  auto when_room = [&console, bytes](std::function<void()> ready) {
    console.WhenRoomFor(bytes, std::move(ready));
  };
  co_await WaitForConsole(when_room, executor);
}

IoTask<void> WaitUntilWritten(std::shared_ptr<QueuedLine> line, IoExecutor executor) {
  auto when_written = [&line](std::function<void()> done) { line->WhenWritten(std::move(done)); };
  co_await WaitForConsole(when_written, executor);
}

// Sends an answer that the router made: its console texts first (a failure report before the
// access-log line), so that a console that can't take them at once holds up this connection
// alone; then its bytes, piece by piece when it is long, so that only the answer is held while
// the peer is slow to read it. console_room: what the console reserved for the line. False when
// the peer has gone.
IoTask<bool> SendAnswer(Connection& connection, std::size_t console_room) {
  ResponseBuffers& response = connection.request->response;
  ConsoleSink& console = *connection.shared.console;
  const IoExecutor executor = connection.socket.get_executor();
  if (!response.console_report.empty()) {
    // The room goes back before the report may wait: a connection that ends meanwhile must not
    // keep it. The line is made already and still leaves after the report.
    console.GiveBackRoom(console_room);
    console_room = 0;
    std::shared_ptr<QueuedLine> queued = console.ErrWithoutBlocking(response.console_report);
    if (queued != nullptr) co_await WaitUntilWritten(queued, executor);
  }
  if (!response.console_line.empty() || console_room != 0) {
    std::shared_ptr<QueuedLine> queued =
        console.OutWithoutBlocking(response.console_line, console_room);
    if (queued != nullptr) co_await WaitUntilWritten(queued, executor);
  }
  do {
    auto [ec, n] =
        co_await asio::async_write(connection.socket, asio::buffer(response.out), kInPlace);
    if (ec) co_return false;
  } while (response.NextPiece());
  co_return true;
}

IoTask<void> SendRefusal(Connection& connection) {
  std::string& out = connection.request->response.out;
  out.clear();
  AppendRefusal(out, connection.request->reader.refusal());
  auto [ec, n] = co_await asio::async_write(connection.socket, asio::buffer(out), kInPlace);
  if (!ec) co_await CloseAfterAnswer(connection);
}

IoTask<void> DiscardInput(IoSocket& socket, boost::beast::flat_buffer& buffer) {
  std::size_t total = 0;
  while (total < kLingerBytes) {
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(kMinRead), kInPlace);
    if (ec) co_return;
    total += n;  // never committed: dropped
  }
}

// Closing a socket with unread input sends a reset, and a reset can destroy the answer before
// the peer has read it. So: end our side, read and drop what the peer still sends until it
// closes (or briefly at most), then close.
IoTask<void> CloseAfterAnswer(Connection& connection) {
  IoSocket& socket = connection.socket;
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    using namespace asio::experimental::awaitable_operators;
    LingerTimer timer(socket.get_executor(), kLingerTime);
    auto discard = DiscardInput(socket, connection.request->input);
    auto wait = timer.async_wait(asio::use_awaitable_t<IoExecutor>());
    auto first = std::move(discard) || std::move(wait);
    try {
      co_await std::move(first);
    } catch (const std::exception&) {
      // Both failed: the connection is gone either way.
    }
  }
  socket.close(ec);
}

}  // namespace
}  // namespace tallyloom::server
