// What an idle keep-alive connection keeps, counted in heap bytes: on a crowded io thread it
// waits between requests with no coroutine frame.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <string_view>
#include <thread>
#include <vector>

#include "server/http/connection/connection_memory.h"
#include "tests/testing/discarding_console.h"
#include "tests/testing/heap_bytes.h"
#include "tests/testing/running_server.h"

namespace tallyloom::test {
namespace {

using namespace std::chrono_literals;

// Opens a connection, has one request answered on it and leaves it open; -1 on failure. Raw, so
// that the client side keeps no heap memory of its own.
int ServedConnection(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  constexpr std::string_view kRequest = "GET /nope HTTP/1.1\r\nHost: node\r\n\r\n";
  constexpr std::string_view kBodyEnd = "404 page not found";
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(kRequest.size())) {
    ::close(fd);
    return -1;
  }
  char answer[512];
  std::size_t got = 0;
  while (std::string_view(answer, got).find(kBodyEnd) == std::string_view::npos) {
    pollfd ready{fd, POLLIN, 0};
    const ssize_t n =
        ::poll(&ready, 1, 60'000) == 1 ? ::recv(fd, answer + got, sizeof answer - got, 0) : -1;
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    got += static_cast<std::size_t>(n);
  }
  return fd;
}

// Its Connection, one pending read and the reactor's record for its socket fit under this with
// room to spare; with a coroutine frame waiting beside them they do not (docs/PERFORMANCE.md,
// "10,000 idle keep-alive connections", has the sizes of each).
constexpr std::int64_t kBoundPerIdleConnection = 1200;
constexpr int kMeasured = 200;

TEST(ConnectionMemory, AnIdleConnectionOnACrowdedIoThreadKeepsNoCoroutineFrame) {
  DiscardingConsole console;
  RunningServer server(FakeSystem(), server::RunMode::kTest, 0, /*threads=*/1, &console);
  std::vector<int> fds;
  fds.reserve(server::ConnectionMemory::kMostWaitingInCoroutine + 1 + kMeasured);
  // These crowd the thread; the ones measured wait as every connection after them does.
  for (std::size_t i = 0; i <= server::ConnectionMemory::kMostWaitingInCoroutine; ++i) {
    fds.push_back(ServedConnection(server.port()));
    ASSERT_GE(fds.back(), 0);
  }
  const std::int64_t before = HeapBytes();
  for (int i = 0; i < kMeasured; ++i) {
    fds.push_back(ServedConnection(server.port()));
    ASSERT_GE(fds.back(), 0);
  }
  // The last ones may still be on their way to the wait: bounded generously.
  std::int64_t per_connection = 0;
  for (int i = 0; i < 2000; ++i) {
    per_connection = (HeapBytes() - before) / kMeasured;
    if (per_connection <= kBoundPerIdleConnection) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(per_connection, kBoundPerIdleConnection);
  std::cout << "  " << per_connection << " bytes per idle connection on a crowded io thread\n";
  for (const int fd : fds) ::close(fd);
}

// Connections that come and go one at a time: each is freed once it has closed, and what it held
// goes back to its io thread's pool, so that thousands leave the heap where it was.
TEST(ConnectionMemory, ConnectionsServedAndClosedLeaveTheHeapWhereItWas) {
  DiscardingConsole console;
  RunningServer server(FakeSystem(), server::RunMode::kTest, 0, /*threads=*/1, &console);
  // Enough at once to fill the pool of request states, then gone: the heap holds its steady
  // share from here on.
  std::vector<int> warm;
  for (std::size_t i = 0; i < server::ConnectionMemory::kPoolSize + 8; ++i) {
    warm.push_back(ServedConnection(server.port()));
    ASSERT_GE(warm.back(), 0);
  }
  for (const int fd : warm) ::close(fd);
  std::this_thread::sleep_for(200ms);
  const std::int64_t before = HeapBytes();
  for (int i = 0; i < 2000; ++i) {
    const int fd = ServedConnection(server.port());
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // The node frees each connection once it has seen it close: bounded generously.
  constexpr std::int64_t kBound = 64 * 1024;  // well under what a connection kept would hold
  std::int64_t grown = 0;
  for (int i = 0; i < 6000; ++i) {
    grown = HeapBytes() - before;
    if (grown <= kBound) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(grown, kBound);
  std::cout << "  " << grown << " bytes more after 2,000 connections served and closed\n";
}

}  // namespace
}  // namespace tallyloom::test
