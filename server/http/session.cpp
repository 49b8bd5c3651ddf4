// The per-connection coroutine.
#include "server/http/session.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>

#include "server/http/crowd_memory.h"
#include "server/http/idle_buffers.h"
#include "server/http/request_reader.h"
#include "server/http/response.h"

namespace tallyloom::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::beast::flat_buffer;
using boost::system::error_code;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Reads start small so that thousands of idle connections cost little.
constexpr std::size_t kMinRead = 4096;
// A buffer larger than this, grown by a large request or its answer, is given back as soon as the
// answer no longer needs it: a peer that sends one large request and then never reads, or keeps
// one pipelined byte waiting, must not hold the memory for as long as it likes.
constexpr std::size_t kLargeBuffer = std::size_t{64} * 1024;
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

std::string_view Pending(const flat_buffer& buffer) {
  const auto data = buffer.data();
  return {static_cast<const char*>(data.data()), data.size()};
}

asio::awaitable<void> DiscardInput(tcp::socket& socket, flat_buffer& buffer) {
  std::size_t total = 0;
  while (total < kLingerBytes) {
    const auto space = buffer.prepare(kMinRead);
    auto [ec, n] = co_await socket.async_read_some(space, kUseTuple);
    if (ec) co_return;
    total += n;  // never committed: dropped
  }
}

// Closing a socket with unread input sends a reset, and a reset can destroy the answer before
// the peer has read it. So: end our side, read and drop what the peer still sends until it
// closes (or briefly at most), then close.
asio::awaitable<void> CloseAfterAnswer(tcp::socket& socket, flat_buffer& buffer) {
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(socket.get_executor(), kLingerTime);
    auto discard = DiscardInput(socket, buffer);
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

void ReleaseLargeInput(flat_buffer& input) {
  if (input.capacity() > kLargeBuffer) input.shrink_to_fit();  // keeps what is pending
}

void ReleaseIdleMemory(flat_buffer& input, RequestReader& reader, ResponseBuffers& buffers) {
  ReleaseLargeInput(input);
  reader.ReleaseLarger(RequestReader::kKeptWhenIdle);
  buffers.ReleaseLarger(4 * ResponseBuffers::kReserved);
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

// Counts the session on its io thread; the last one of a crowd to close has the memory the
// crowd left behind given back.
class CountedSession {
 public:
  // The socket must outlive this (as the session's parameter outlives its locals).
  explicit CountedSession(tcp::socket& socket) : socket_(socket) {
    ThreadSessions::ForThisThread().Opened();
  }
  ~CountedSession() {
    if (!ThreadSessions::ForThisThread().Closed()) return;
    // Posted, because this session's own memory is freed only after the destructor; and a
    // session opened meanwhile cancels it.
    try {
      asio::post(socket_.get_executor(), [] {
        if (ThreadSessions::ForThisThread().open() == 0) {
          ReleaseFreedMemory(IdleBufferPool::ForThisThread());
        }
      });
    } catch (const std::exception&) {
      // No memory to post with: the memory stays with the process, nothing is lost.
    }
  }
  CountedSession(const CountedSession&) = delete;
  CountedSession& operator=(const CountedSession&) = delete;

 private:
  tcp::socket& socket_;
};

}  // namespace

asio::awaitable<void> RunSession(tcp::socket socket, const Router* router, ConsoleSink* console) {
  const CountedSession counted(socket);
  const std::string client_ip = ClientIp(socket);
  // The session runs on one io thread for its whole life, so that thread's pool is its own.
  IdleBufferPool& pool = IdleBufferPool::ForThisThread();
  ConnectionBuffers held;
  flat_buffer& input = held.input;
  ResponseBuffers& buffers = held.response;
  RequestReader reader;
  std::array<char, 256> stash;
  for (;;) {
    reader.Begin();
    RequestReader::Event event = RequestReader::Event::kNeedMore;
    for (;;) {
      std::size_t used = 0;
      event = reader.Feed(Pending(input), used);
      input.consume(used);
      if (event != RequestReader::Event::kNeedMore) break;
      if (reader.TakeContinueRequest()) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        const auto interim = asio::buffer(kContinue);
        auto [ec, n] = co_await asio::async_write(socket, interim, kUseTuple);
        if (ec) co_return;
      }
      if (input.size() == 0 && reader.Idle()) {
        // Between requests: the buffers go to the thread's pool while the peer is quiet.
        ReleaseIdleMemory(input, reader, buffers);
        pool.GiveBack(held);
      }
      const std::size_t limit = reader.BufferLimit();
      if (input.size() >= limit) co_return;  // the reader refuses before this; never spin
      const std::size_t want =
          std::min(limit - input.size(), std::max(kMinRead, input.capacity() - input.size()));
      if (input.capacity() == 0) {
        // Memory for the input only once there is input: an idle peer costs only the small
        // stash in the session that takes the first bytes. Waiting for readiness instead
        // would cost a system call per request, because Asio re-arms the socket's epoll
        // registration for every such wait (about 1.8 us of the 22 us of a 404).
        const auto first = asio::buffer(stash, std::min(stash.size(), want));
        auto [first_ec, got] = co_await socket.async_read_some(first, kUseTuple);
        if (first_ec) co_return;
        pool.Take(held);
        const auto room = input.prepare(want);  // got <= want
        std::memcpy(room.data(), stash.data(), got);
        input.commit(got);
        continue;
      }
      const auto space = input.prepare(want);
      auto [ec, n] = co_await socket.async_read_some(space, kUseTuple);
      // A peer that stops in the middle of a request gets no answer.
      if (ec) co_return;
      input.commit(n);
    }
    // Only a request larger than kLargeBuffer leaves large buffers behind: its header waited
    // whole in the input. What it needed is given back before its answer waits for the peer.
    const bool large = input.capacity() > kLargeBuffer;
    if (large) {
      ReleaseLargeInput(input);
      reader.ReleaseLarger(kLargeBuffer, /*keep_target=*/true);
    }
    if (event == RequestReader::Event::kRefused) {
      buffers.out.clear();
      AppendRefusal(buffers.out, reader.refusal());
      const auto answer = asio::buffer(buffers.out);
      auto [ec, n] = co_await asio::async_write(socket, answer, kUseTuple);
      if (!ec) co_await CloseAfterAnswer(socket, input);
      co_return;
    }
    router->Respond(reader.head(), client_ip, buffers);
    // Its console line first: a console that can't take it at once holds up this connection
    // alone. Then the answer, piece by piece when it is long, so that only the answer is held
    // while the peer is slow to read it.
    if (!buffers.console_line.empty()) {
      if (std::shared_ptr<QueuedLine> queued = console->OutWithoutBlocking(buffers.console_line)) {
        co_await WaitUntilWritten(*queued);
      }
    }
    bool sent = true;
    do {
      const auto piece = asio::buffer(buffers.out);
      auto [ec, n] = co_await asio::async_write(socket, piece, kUseTuple);
      if (ec) sent = false;
    } while (sent && buffers.NextPiece());
    if (!sent) co_return;  // the peer went away; the socket closes with this task
    if (large) reader.ReleaseLarger(kLargeBuffer);
    buffers.ReleaseLarger(kLargeBuffer);
    if (!reader.head().keep_alive) {
      co_await CloseAfterAnswer(socket, input);
      co_return;
    }
  }
}

}  // namespace tallyloom::server
