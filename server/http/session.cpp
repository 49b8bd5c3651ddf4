// The per-connection coroutine, from the top: the session, reading a request, sending an
// answer, closing.
#include "server/http/session.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

namespace tallyloom::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// After the last answer: how long, and how much, to read while waiting for the peer to close.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 1 << 20;

std::string ClientIp(const tcp::socket& socket) {
  error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return {};
  asio::ip::address address = remote.address();
  // On the dual-stack socket IPv4 peers arrive as ::ffff:a.b.c.d; they are shown as IPv4.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string(ec);
}

// One connection's state across its requests. Its buffers are empty while it waits for a
// request: the io thread's pool has them meanwhile.
struct Connection {
  Connection(tcp::socket peer, IoThread& thread)
      : socket(std::move(peer)), client_ip(ClientIp(socket)), io_thread(thread) {}

  tcp::socket socket;
  const std::string client_ip;
  IoThread& io_thread;
  ConnectionBuffers buffers;
  RequestReader reader;
  std::array<char, kFirstReadBytes> first_read;
};

// Counts the session on its io thread; the close that thins a crowd has the memory the crowd
// left behind given back.
class CountedSession {
 public:
  explicit CountedSession(IoThread& io_thread) : io_thread_(io_thread) {
    io_thread_.memory().SessionOpened();
  }
  ~CountedSession() {
    if (!io_thread_.memory().SessionClosed()) return;
    // Posted, because this session's own memory is freed only after the destructor.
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

enum class Read {
  kRequest,  // a whole request is in connection.reader.head()
  kRefused,  // answer connection.reader.refusal() and close
  kEnded,    // the peer closed or failed: no answer
};

asio::awaitable<Read> ReadRequest(Connection& connection);
asio::awaitable<bool> SendAnswer(Connection& connection, ConsoleSink& console);
asio::awaitable<void> SendRefusal(Connection& connection);
asio::awaitable<void> CloseAfterAnswer(Connection& connection);

}  // namespace

asio::awaitable<void> RunSession(tcp::socket socket, const Router& router, ConsoleSink& console,
                                 IoThread& io_thread) {
  const CountedSession counted(io_thread);
  Connection connection(std::move(socket), io_thread);
  for (;;) {
    const Read read = co_await ReadRequest(connection);
    if (read == Read::kEnded) co_return;  // a peer that stops mid-request gets no answer
    const bool large = ReleaseAfterRequest(connection.buffers, connection.reader);
    if (read == Read::kRefused) {
      co_await SendRefusal(connection);
      co_return;
    }
    const RequestHead& head = connection.reader.head();
    router.Respond(head, connection.client_ip, connection.buffers.response);
    if (!co_await SendAnswer(connection, console)) co_return;  // the peer went away
    ReleaseAfterAnswer(connection.buffers, connection.reader, large);
    if (!head.keep_alive) {
      co_await CloseAfterAnswer(connection);
      co_return;
    }
  }
}

namespace {

std::string_view Pending(const boost::beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  return {static_cast<const char*>(data.data()), data.size()};
}

// Reads until the reader has a whole request or refuses one. Between requests the connection
// holds no buffer: it gives them to its io thread's pool and waits for the first bytes of the
// next request in its small first-read buffer (see kFirstReadBytes), then takes buffers from the
// pool. That read stays inline: one more coroutine frame per request would outgrow Asio's
// per-thread frame cache and cost an allocation.
asio::awaitable<Read> ReadRequest(Connection& connection) {
  RequestReader& reader = connection.reader;
  boost::beast::flat_buffer& input = connection.buffers.input;
  reader.Begin();
  for (;;) {
    std::size_t used = 0;
    const RequestReader::Event event = reader.Feed(Pending(input), used);
    input.consume(used);
    if (event == RequestReader::Event::kRequest) co_return Read::kRequest;
    if (event == RequestReader::Event::kRefused) co_return Read::kRefused;
    if (reader.TakeContinueRequest()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] =
          co_await asio::async_write(connection.socket, asio::buffer(kContinue), kUseTuple);
      if (ec) co_return Read::kEnded;
    }
    const std::size_t limit = reader.BufferLimit();
    if (input.size() >= limit) co_return Read::kEnded;  // the reader refuses first; never spin
    if (input.size() == 0 && reader.Idle()) {
      // Between requests (see kFirstReadBytes): the buffers wait in the io thread's pool.
      ConnectionMemory& memory = connection.io_thread.memory();
      memory.GiveBack(connection.buffers, reader);
      const std::size_t want = std::min(limit, kMinRead);
      const auto first = asio::buffer(connection.first_read, std::min(kFirstReadBytes, want));
      auto [ec, got] = co_await connection.socket.async_read_some(first, kUseTuple);
      if (ec) co_return Read::kEnded;
      memory.Take(connection.buffers);
      std::memcpy(input.prepare(want).data(), connection.first_read.data(), got);  // got <= want
      input.commit(got);
      continue;
    }
    const std::size_t want =
        std::min(limit - input.size(), std::max(kMinRead, input.capacity() - input.size()));
    auto [ec, n] = co_await connection.socket.async_read_some(input.prepare(want), kUseTuple);
    if (ec) co_return Read::kEnded;
    input.commit(n);
  }
}

// Waits until the console has written a line it had to queue. The io thread goes on with other
// connections meanwhile.
asio::awaitable<void> WaitUntilWritten(QueuedLine& line) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&line](auto handler) {
        const auto executor = asio::get_associated_executor(handler);
        auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
        line.WhenWritten([executor, waiting] { asio::post(executor, std::move(*waiting)); });
      },
      asio::use_awaitable);
}

// Sends an answer that the router made: its console line first, so that a console that can't
// take it at once holds up this connection alone; then its bytes, piece by piece when it is
// long, so that only the answer is held while the peer is slow to read it. False when the peer
// has gone.
asio::awaitable<bool> SendAnswer(Connection& connection, ConsoleSink& console) {
  ResponseBuffers& response = connection.buffers.response;
  if (!response.console_line.empty()) {
    if (std::shared_ptr<QueuedLine> queued = console.OutWithoutBlocking(response.console_line)) {
      co_await WaitUntilWritten(*queued);
    }
  }
  do {
    auto [ec, n] =
        co_await asio::async_write(connection.socket, asio::buffer(response.out), kUseTuple);
    if (ec) co_return false;
  } while (response.NextPiece());
  co_return true;
}

asio::awaitable<void> SendRefusal(Connection& connection) {
  std::string& out = connection.buffers.response.out;
  out.clear();
  AppendRefusal(out, connection.reader.refusal());
  auto [ec, n] = co_await asio::async_write(connection.socket, asio::buffer(out), kUseTuple);
  if (!ec) co_await CloseAfterAnswer(connection);
}

asio::awaitable<void> DiscardInput(tcp::socket& socket, boost::beast::flat_buffer& buffer) {
  std::size_t total = 0;
  while (total < kLingerBytes) {
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(kMinRead), kUseTuple);
    if (ec) co_return;
    total += n;  // never committed: dropped
  }
}

// Closing a socket with unread input sends a reset, and a reset can destroy the answer before
// the peer has read it. So: end our side, read and drop what the peer still sends until it
// closes (or briefly at most), then close.
asio::awaitable<void> CloseAfterAnswer(Connection& connection) {
  tcp::socket& socket = connection.socket;
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(socket.get_executor(), kLingerTime);
    auto discard = DiscardInput(socket, connection.buffers.input);
    auto wait = timer.async_wait(asio::use_awaitable);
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
