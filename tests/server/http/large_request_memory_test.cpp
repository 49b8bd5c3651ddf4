// What a connection keeps of a large request and its answer, counted in heap bytes: after the
// answer has been read, while a peer that never reads it holds the connection open, and while a
// body that never comes is awaited.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/http/request_reader.h"
#include "support/console_sink.h"
#include "tests/testing/discarding_console.h"
#include "tests/testing/heap_bytes.h"
#include "tests/testing/http_test_client.h"
#include "tests/testing/running_server.h"

namespace tallyloom::test {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kTargetBytes = std::size_t{1} << 20;
constexpr int kConnections = 6;
// What a connection may keep for a request of 1 MiB, whatever was asked.
constexpr std::int64_t kBoundPerConnection = std::int64_t{2} << 20;
// An answer of up to 6 MiB on each of the connections at once, and the buffers given back after
// it, on a machine that may be loaded: bounded generously, never by how soon they usually come.
constexpr auto kGenerousWait = 60s;

struct MemoryCase {
  const char* label;
  std::string request;  // followed by one pipelined byte of a next request
  bool read_answers;
  // Bytes the peer sends on once the answer has begun, while it doesn't read it: they wait in
  // the kernel, not in the node's memory, which holds at most kReadOnWhileBusy of them more than
  // the first case (the same request, and nothing after it).
  std::size_t then_sends = 0;
};
// A request's worth read on while its answer is busy, and a turn's worth of receive buffers
// that may come with it before the receive is stopped.
constexpr std::int64_t kReadOnWhileBusy = 256 * 1024;

// The heap bytes the connections hold once it has settled (or the last figure after the wait).
std::int64_t SettledBytesPerConnection(std::int64_t before, std::int64_t bound) {
  const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
  std::int64_t per_connection = 0;
  for (;;) {
    per_connection = (HeapBytes() - before) / kConnections;
    if (per_connection <= bound || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(10ms);
  }
  return per_connection;
}

// Sends up to `bytes` on fd for as long as it takes them: a node that stops reading leaves them in
// the kernel, whose buffers then fill and take no more.
void SendWhatTheKernelTakes(int fd, std::size_t bytes) {
  const std::string chunk(64 * 1024, 'G');
  while (bytes > 0) {
    pollfd writable{fd, POLLOUT, 0};
    if (::poll(&writable, 1, 500) != 1) return;
    const ssize_t n =
        ::send(fd, chunk.data(), std::min(bytes, chunk.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes -= static_cast<std::size_t>(n);
  }
}

TEST(ConnectionMemory, ALargeRequestLeavesNoLargeBuffersBehind) {
  const MemoryCase cases[] = {
      {"redirect of a target of '&'",
       "GET /server_info/?" + std::string(kTargetBytes, '&') + " HTTP/1.1\r\nHost: a\r\n\r\n",
       false},
      {"redirect of a target of '&', read",
       "GET /server_info/?" + std::string(kTargetBytes, '&') + " HTTP/1.1\r\nHost: a\r\n\r\n",
       true},
      {"redirect of bytes from 0x80 up",
       "GET /server_info/?" + std::string(kTargetBytes, '\xff') + " HTTP/1.1\r\nHost: a\r\n\r\n",
       false},
      {"not found, logged with every byte escaped",
       "GET /nope?" + std::string(kTargetBytes, '\xff') + " HTTP/1.1\r\nHost: a\r\n\r\n", false},
      {"not found, read",
       "GET /nope?" + std::string(kTargetBytes, '\xff') + " HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"redirect of a target of '&', then 4 MiB more while it is not read",
       "GET /server_info/?" + std::string(kTargetBytes, '&') + " HTTP/1.1\r\nHost: a\r\n\r\n",
       false, std::size_t{4} << 20},
  };
  std::int64_t first_case = 0;
  for (const MemoryCase& c : cases) {
    SCOPED_TRACE(c.label);
    DiscardingConsole console;
    RunningServer server(FakeSystem(), server::RunMode::kTest, 0, /*threads=*/2, &console);
    const std::string request = c.request + "G";
    const std::int64_t before = HeapBytes();
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < kConnections; ++i) {
      clients.push_back(std::make_unique<TestClient>(server.port()));
      ASSERT_TRUE(clients.back()->Send(request));
    }
    for (auto& client : clients) {
      ASSERT_TRUE(client->AnswerBegun(kGenerousWait));
      if (c.then_sends != 0) SendWhatTheKernelTakes(client->fd(), c.then_sends);
      if (c.read_answers) {
        ASSERT_TRUE(client->Read(/*head_request=*/false, kGenerousWait));  // by Content-Length
      }
    }
    const std::int64_t per_connection = SettledBytesPerConnection(before, kBoundPerConnection);
    EXPECT_LE(per_connection, kBoundPerConnection);
    if (&c == &cases[0]) first_case = per_connection;
    if (c.then_sends != 0) {
      EXPECT_LE(per_connection - first_case, kReadOnWhileBusy);
    }
    std::cout << "  " << c.label << ": " << (per_connection >> 10) << " KiB per connection\n";
  }
}

// Requests of about 1 MiB whose body never comes, the long part in the target or in a field.
struct HeldCase {
  const char* label;
  std::string head;          // what the peer sends, and then nothing more
  std::size_t request_line;  // the bytes of it up to the end of the target
};

std::vector<HeldCase> HeldCases() {
  const std::string long_text(kTargetBytes, 'a');
  const std::string field = "POST / HTTP/1.1\r\nHost: a\r\nX: " + long_text + "\r\n";
  return {
      {"long path, Content-Length",
       "POST /" + long_text + " HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n",
       6 + kTargetBytes},
      {"long path with an escape, Content-Length",
       "POST /%41" + long_text + " HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n",
       9 + kTargetBytes},
      {"long field, Content-Length", field + "Content-Length: 10\r\n\r\n", 6},
      {"long field, Expect: 100-continue",
       field + "Expect: 100-continue\r\nContent-Length: 10\r\n\r\n", 6},
      {"long field, chunked, half a chunk",
       field + "Transfer-Encoding: chunked\r\n\r\n10\r\nabcdefgh", 6},
  };
}

// A small allowance for what any request keeps beside its head (its parser, a short buffer).
constexpr std::int64_t kBesideTheHead = 16 * 1024;

TEST(RequestReaderMemory, KeepsOneCopyOfTheHeadWhileTheBodyIsAwaited) {
  for (const HeldCase& c : HeldCases()) {
    for (const auto kept :
         {server::RequestReader::KeptHead::kWhole, server::RequestReader::KeptHead::kRequestLine}) {
      const bool whole = kept == server::RequestReader::KeptHead::kWhole;
      SCOPED_TRACE(std::string(c.label) + (whole ? ", whole head kept" : ", request line kept"));
      const std::int64_t before = HeapBytes();
      auto reader = std::make_unique<server::RequestReader>();
      reader->Begin(kept);
      std::int64_t held = 0;
      {
        std::string input = c.head;
        std::size_t consumed = 0;
        ASSERT_EQ(reader->Feed(input, consumed), server::RequestReader::Event::kNeedMore);
        ASSERT_TRUE(reader->HeadRead());
        input.clear();
        input.shrink_to_fit();
        held = HeapBytes() - before;
      }
      const std::size_t head_size = c.head.find("\r\n\r\n") + 4;
      const std::int64_t want = static_cast<std::int64_t>(whole ? head_size : c.request_line);
      EXPECT_LE(held, want + kBesideTheHead);
      const server::RequestHead& head = reader->head();
      EXPECT_EQ(head.method, "POST");
      EXPECT_EQ(head.target.size(), c.request_line - 5);
      EXPECT_EQ(head.raw, whole ? std::string_view(c.head).substr(0, head_size) : "");
    }
  }
}

// The bytes sent to port that the server has not read yet (in its sockets' receive queues and its
// peers' send queues), and how many connections it has accepted; from the kernel's table, so
// that a test knows when the node has read all that its peers sent.
struct UnreadBytes {
  std::int64_t bytes = 0;
  int server_sockets = 0;
};

UnreadBytes UnreadBytesOn(std::uint16_t port) {
  UnreadBytes unread;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      if (state != "01") continue;  // established only
      const auto port_of = [](const std::string& address) {
        return std::stoul(address.substr(address.find(':') + 1), nullptr, 16);
      };
      const std::size_t colon = queues.find(':');
      if (port_of(local) == port) {
        ++unread.server_sockets;
        unread.bytes +=
            static_cast<std::int64_t>(std::stoul(queues.substr(colon + 1), nullptr, 16));
      } else if (port_of(remote) == port) {
        unread.bytes += static_cast<std::int64_t>(std::stoul(queues.substr(0, colon), nullptr, 16));
      }
    }
  }
  return unread;
}

TEST(ConnectionMemory, ARequestWhoseBodyNeverComesKeepsLittleMoreThanWasSent) {
  for (const server::RunMode mode : {server::RunMode::kDebug, server::RunMode::kRelease}) {
    for (const HeldCase& c : HeldCases()) {
      SCOPED_TRACE(std::string(c.label) + (mode == server::RunMode::kDebug ? ", debug" : ""));
      DiscardingConsole console;
      RunningServer server(FakeSystem(), mode, 0, /*threads=*/2, &console);
      const std::int64_t before = HeapBytes();
      std::vector<std::unique_ptr<TestClient>> clients;
      for (int i = 0; i < kConnections; ++i) {
        clients.push_back(std::make_unique<TestClient>(server.port()));
        ASSERT_TRUE(clients.back()->Send(c.head));
      }
      // Every byte sent has been read by the node, and then its memory has settled.
      const auto read_by = std::chrono::steady_clock::now() + 60s;
      UnreadBytes unread = UnreadBytesOn(server.port());
      while ((unread.bytes > 0 || unread.server_sockets < kConnections) &&
             std::chrono::steady_clock::now() < read_by) {
        std::this_thread::sleep_for(10ms);
        unread = UnreadBytesOn(server.port());
      }
      ASSERT_EQ(unread.bytes, 0);
      const std::int64_t bound = static_cast<std::int64_t>(c.head.size()) * 3 / 2;
      std::int64_t per_connection = 0;
      const auto settled_by = std::chrono::steady_clock::now() + 10s;
      do {
        per_connection = (HeapBytes() - before) / kConnections;
        if (per_connection <= bound) break;
        std::this_thread::sleep_for(10ms);
      } while (std::chrono::steady_clock::now() < settled_by);
      EXPECT_LE(per_connection, bound);
      std::cout << "  " << c.label << ": " << (per_connection >> 10) << " KiB per connection\n";
    }
  }
}

}  // namespace
}  // namespace tallyloom::test
