// What a connection keeps of a large request and its answer, counted in heap bytes: after the
// answer has been read, and while a peer that never reads it holds the connection open.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
};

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
  };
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
      if (c.read_answers) {
        ASSERT_TRUE(client->Read(/*head_request=*/false, kGenerousWait));  // by Content-Length
      }
    }
    const std::int64_t per_connection = SettledBytesPerConnection(before, kBoundPerConnection);
    EXPECT_LE(per_connection, kBoundPerConnection);
    std::cout << "  " << c.label << ": " << (per_connection >> 10) << " KiB per connection\n";
  }
}

}  // namespace
}  // namespace tallyloom::test
