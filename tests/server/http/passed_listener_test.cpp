// A listening socket handed over at start (socket activation): which sockets are taken, what the
// others are told, and that a taken one serves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "server/http/connection/listening_socket.h"
#include "server/http/serve.h"
#include "server/server.h"
#include "support/clock.h"
#include "tests/testing/capturing_console.h"
#include "tests/testing/fake_system.h"
#include "tests/testing/http_test_client.h"

namespace tallyloom::test {
namespace {

// A descriptor closed at the end of the test.
class Fd {
 public:
  // Takes ownership of the descriptor. A negative value is allowed and means there is nothing to
  // close, so the result of a failed socket() can be wrapped directly.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Leaves -1 in the moved-from object, so just one destructor closes the number. Closing it twice
  // could hit an unrelated descriptor that had reused it.
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  // Assignment would have to close the descriptor already held. With it deleted, an Fd keeps its
  // number until release() or destruction.
  Fd& operator=(Fd&&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Protocol numbers for the third argument of socket(). A kernel without one of them makes that
// call fail, and the tests then skip the case.
constexpr int kMultipathTcp = 262;
constexpr int kSctp = 132;

// A loopback socket of family, type and protocol bound to a free port; listening when asked.
// Invalid (-1) where this kernel lacks the protocol.
Fd InetSocket(int family, int type, bool listening, int protocol = 0) {
  Fd fd(::socket(family, type, protocol));
  if (fd.get() < 0) return fd;
  // Large enough for either family. Zeroing it also leaves the port at 0, which makes bind() pick
  // a free one; PortOf reads it back.
  sockaddr_storage address{};
  socklen_t size = 0;
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(address);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    in6.sin6_family = AF_INET6;
    // Unlike the IPv4 branch, this binds the wildcard address.
    in6.sin6_addr = in6addr_any;
    size = sizeof in6;
  }
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
  if (listening) {
    EXPECT_EQ(::listen(fd.get(), 16), 0);
  }
  return fd;
}

// Asks the kernel which port it gave. Both families store it in network byte order, hence ntohs.
// Only for Internet sockets: any family other than AF_INET is read as IPv6.
std::uint16_t PortOf(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
  return address.ss_family == AF_INET
             ? ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port)
             : ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
}

Fd UnixListener() {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An abstract name: nothing on disk to clean up.
  const std::string name = "tallyloom-test-" + std::to_string(::getpid());
  // Starts at the second byte, since the leading NUL is what makes the name abstract on Linux. The
  // process id in it keeps parallel runs apart.
  name.copy(address.sun_path + 1, sizeof address.sun_path - 2);
  // The length must end with the name, because trailing zeros would count as part of an abstract
  // name. With pid 1234 the name has 19 characters, so the length is 2 + 1 + 19 = 22.
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  EXPECT_EQ(::listen(fd.get(), 1), 0);
  return fd;
}

TEST(PassedListener, OnlyAListeningTcpSocketOnThePortIsTaken) {
  struct Case {
    const char* label;
    // A function rather than a ready socket, so each descriptor is opened when its case runs and
    // closed before the next one.
    std::function<Fd()> make;
    // The text after "listen tcp :8088: passed socket N: "; empty: taken.
    std::string why;
    bool on_its_own_port = true;  // else checked against a port one above its own
    bool inet = true;
  };
  const Case cases[] = {
      {"IPv6, listening", [] { return InetSocket(AF_INET6, SOCK_STREAM, true); }, ""},
      {"IPv4, listening", [] { return InetSocket(AF_INET, SOCK_STREAM, true); }, ""},
      {"TCP, bound only", [] { return InetSocket(AF_INET6, SOCK_STREAM, false); }, "not listening"},
      {"UDP", [] { return InetSocket(AF_INET, SOCK_DGRAM, false); }, "not a TCP socket"},
      // Multipath TCP serves plain TCP peers as TCP: an operator may hand one over.
      {"multipath TCP, listening",
       [] { return InetSocket(AF_INET6, SOCK_STREAM, true, kMultipathTcp); }, ""},
      // A stream of another protocol, which TCP peers can't reach.
      {"SCTP stream, listening", [] { return InetSocket(AF_INET, SOCK_STREAM, true, kSctp); },
       "not a TCP socket"},
      {"Unix stream, listening", UnixListener, "not a TCP socket", true, false},
      {"TCP, listening on another port", [] { return InetSocket(AF_INET, SOCK_STREAM, true); },
       "on port P, not Q", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Fd fd = c.make();
    // Only these two errors mean that the protocol is missing. With another error the case goes on
    // to the assertion below and fails.
    if (fd.get() < 0 && (errno == EPROTONOSUPPORT || errno == EAFNOSUPPORT)) {
      std::printf("skipped, this kernel lacks the protocol: %s\n", c.label);
      continue;
    }
    ASSERT_GE(fd.get(), 0);
    // A Unix socket has no port to read. Its case passes 0 and expects to be turned down for its
    // kind.
    const std::uint16_t own = c.inet ? PortOf(fd.get()) : 0;
    const std::uint16_t port = c.on_its_own_port ? own : static_cast<std::uint16_t>(own + 1);
    auto adopted = server::AdoptListeningSocket(fd.get(), port, ":8088");
    if (c.why.empty()) {
      ASSERT_TRUE(adopted.ok()) << adopted.error().message;
      // The same descriptor comes back, not a duplicate, so fd still owns it and closes it at the
      // end of the round.
      EXPECT_EQ(*adopted, fd.get());
      EXPECT_EQ(server::LocalPort(*adopted), port);
      continue;
    }
    ASSERT_FALSE(adopted.ok());
    std::string why = c.why;
    // The kernel picks the port, so this text can't be written in the table. A socket on port
    // 40000 checked against 40001 gives "on port 40000, not 40001".
    if (!c.on_its_own_port)
      why = "on port " + std::to_string(own) + ", not " + std::to_string(port);
    EXPECT_EQ(adopted.error().message,
              "listen tcp :8088: passed socket " + std::to_string(fd.get()) + ": " + why);
    // Not taken: the descriptor is still open, its owner's to close.
    EXPECT_NE(::fcntl(fd.get(), F_GETFD), -1);
  }
}

TEST(PassedListener, WhatIsNotASocketOrNotHandedOverIsSaidAsTheListenerError) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  Fd read_end(pipe_ends[0]);
  Fd write_end(pipe_ends[1]);
  auto pipe = server::AdoptListeningSocket(read_end.get(), 8088, ":8088");
  ASSERT_FALSE(pipe.ok());
  EXPECT_EQ(pipe.error().message, "listen tcp :8088: passed socket " +
                                      std::to_string(read_end.get()) +
                                      ": getsockopt: socket operation on non-socket");
  // Here there is no descriptor to name, so the given error follows the "listen tcp" prefix
  // without "passed socket N".
  auto none = server::AdoptListeningSocket(
      Result<int>(Error{"the service manager passed 2 sockets, not one"}), 8088, ":8088");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message,
            "listen tcp :8088: the service manager passed 2 sockets, not one");
}

// A plain TCP socket, and a multipath one, which a TCP peer reaches as TCP.
class PassedListenerServes : public ::testing::TestWithParam<int> {};
// Protocol 0 lets the kernel choose the default for a stream socket, which is TCP.
INSTANTIATE_TEST_SUITE_P(TcpAndMultipathTcp, PassedListenerServes,
                         ::testing::Values(0, kMultipathTcp));

TEST_P(PassedListenerServes, ServeAnswersOnTheSocketItWasHanded) {
  Fd listener = InetSocket(AF_INET, SOCK_STREAM, true, GetParam());
  if (listener.get() < 0) GTEST_SKIP() << "this kernel lacks multipath TCP";
  // Read before release() below, after which listener holds -1.
  const std::uint16_t port = PortOf(listener.get());
  const server::SystemQueries queries = FakeSystem();
  CapturingConsoleSink console;
  std::stop_source stop;
  server::ServeConfig config;
  config.port = port;
  // The test gives up ownership here, so the destructor of listener won't close a number that now
  // belongs to the configuration.
  config.passed_listener = Result<int>(listener.release());
  // Captures queries by reference. That holds because queries is declared before the serving
  // thread, which is joined before the test ends.
  config.add_routes = [&queries](server::Router& router) {
    server::AddServerInfoRoute(router, queries);
  };
  config.console = &console;
  config.clock = &SystemClock();
  config.run_mode = server::RunMode::kTest;
  config.threads = 1;
  config.stop = stop.get_token();
  std::promise<std::uint16_t> bound;
  // Runs during Serve, on another thread than the test's. A promise can be set once, so a second
  // call would throw.
  config.on_bound = [&bound](std::uint16_t p) { bound.set_value(p); };
  // Empty until Serve returns. The serving thread writes it, so the test reads it only after
  // join().
  std::optional<Status<>> result;
  std::thread serving([&] { result.emplace(server::Serve(config)); });
  std::future<std::uint16_t> bound_port = bound.get_future();
  // Waits until the server reports its port, so the client doesn't connect too early, and shows
  // that the port is that of the passed socket.
  EXPECT_EQ(bound_port.get(), port);

  TestClient client(port);
  ASSERT_TRUE(client.Send("GET /server_info HTTP/1.1\r\nHost: n\r\n\r\n"));
  const auto answer = client.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  // Serve runs until asked to stop, so the request must come before join(), which would otherwise
  // wait forever.
  stop.request_stop();
  serving.join();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok());
  // Checked after the join, when the serving thread can no longer write to the console.
  EXPECT_EQ(console.err(), "");
}

}  // namespace
}  // namespace tallyloom::test
