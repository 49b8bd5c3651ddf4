// The connection's protocol on its own, driven as a core would drive it: byte sequences given
// whole, byte by byte and in odd-sized pieces, and what it asks to send, write and do.
#include "server/http/connection/connection_protocol.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "server/server.h"
#include "tests/testing/capturing_console.h"
#include "tests/testing/fake_system.h"
#include "tests/testing/fixed_clock.h"

namespace tallyloom::test {
namespace {

using server::Action;
using Kind = Action::Kind;

server::PeerAddress TestPeer() {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(0xc0000201);  // 192.0.2.1
  return server::PeerAddressOf(reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
}

// A core in a test: one protocol, a console that takes every line at once, a fixed clock.
class ProtocolDriver {
 public:
  // lines_before_sends: as the io_uring core, which writes a line to a pipe as a write of its own
  // linked before the answer's send.
  explicit ProtocolDriver(bool lines_before_sends = false)
      : router_({&clock_, server::RunMode::kTest}), context_{shared_, memory_, lines_before_sends} {
    server::AddServerInfoRoute(router_, queries_);
  }

  enum class End { kWaitingForBytes, kLingering, kClosed };
  struct Outcome {
    std::string sent;  // everything the peer was sent, in order
    End end = End::kWaitingForBytes;
  };

  // Feeds input in pieces of `piece` bytes (0: whole), carrying out every action; then, when
  // `then_end`, tells the protocol that the peer has ended.
  Outcome Converse(std::string_view input, std::size_t piece, bool then_end = false) {
    Outcome outcome;
    std::size_t at = 0;
    Action action = protocol_.Start();
    for (;;) {
      if (action.kind == Kind::kReceive) {
        if (at == input.size()) {
          if (!then_end) return outcome;
          then_end = false;
          action = protocol_.InputEnded(context_);
          continue;
        }
        const std::size_t size =
            piece == 0 ? input.size() - at : std::min(piece, input.size() - at);
        action = protocol_.Received(context_, input.substr(at, size));
        at += size;
      } else if (action.kind == Kind::kSend) {
        // A peer slow to read takes part of what is sent: the rest is asked for again.
        const std::size_t taken = std::min(action.bytes.size(), std::max<std::size_t>(piece, 1));
        outcome.sent += action.bytes.substr(0, taken);
        action = protocol_.Sent(context_, taken);
      } else if (action.kind == Kind::kWaitForConsole) {
        bool woken = false;
        action = protocol_.WhenConsoleReady(context_, [&woken] { woken = true; });
        EXPECT_TRUE(woken);  // this console takes every line at once
        action = protocol_.ConsoleReady(context_);
      } else {
        EXPECT_NE(action.kind, Kind::kSendAfterLine);  // not asked for
        EXPECT_NE(action.kind, Kind::kNone);           // nothing is under way
        outcome.end = action.kind == Kind::kLinger ? End::kLingering : End::kClosed;
        return outcome;
      }
    }
  }

  server::ConnectionProtocol& protocol() { return protocol_; }
  const server::ConnectionContext& context() const { return context_; }
  CapturingConsoleSink& console() { return console_; }

 private:
  server::SystemQueries queries_ = FakeSystem();
  testing::FixedClock clock_;
  CapturingConsoleSink console_;
  server::Router router_;
  server::SessionShared shared_{&router_, &console_, &clock_};
  server::ConnectionMemory memory_;
  server::ConnectionContext context_;
  server::ConnectionProtocol protocol_{TestPeer()};
};

constexpr std::string_view kDate = "Date: Thu, 01 Jan 1970 00:00:00 GMT\r\n";
const std::string kNotFound =
    std::string("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n") + std::string(kDate) +
    "Content-Length: 18\r\n\r\n404 page not found";

TEST(ConnectionProtocol, TheSameConversationWhateverPiecesTheBytesComeIn) {
  using End = ProtocolDriver::End;
  struct Case {
    int line;
    std::string input;
    bool then_end;  // the peer ends after the input
    std::string want_sent;
    End want_end;
    std::size_t want_lines;  // access-log lines
  };
  const std::string get_nope = "GET /nope HTTP/1.1\r\nHost: n\r\n\r\n";
  const std::string refusal =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; "
      "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: missing required Host header";
  const Case cases[] = {
      {__LINE__, get_nope, false, kNotFound, End::kWaitingForBytes, 1},
      {__LINE__, "\r\n\r\n" + get_nope + get_nope, false, kNotFound + kNotFound,
       End::kWaitingForBytes, 2},
      // The peer's end after a whole request: answered, then closed.
      {__LINE__, get_nope, true, kNotFound, End::kClosed, 1},
      // In the middle of one: no answer.
      {__LINE__, get_nope + "GET /nope HTTP/1.1\r\nHo", true, kNotFound, End::kClosed, 1},
      {__LINE__, "GET /nope HTTP/1.0\r\n\r\n" + get_nope, false,
       "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\n" + std::string(kDate) +
           "Content-Length: 18\r\n\r\n404 page not found",
       End::kLingering, 1},
      {__LINE__, "GET / HTTP/1.1\r\n\r\n" + get_nope, false, refusal, End::kLingering, 0},
      {__LINE__, "OPTIONS * HTTP/1.1\r\nHost: n\r\n\r\n", false,
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", End::kWaitingForBytes, 0},
      // A peer that waits for leave to send its body gets it (one that sent the body at once
      // gets none: the body is there).
      {__LINE__,
       "POST /nope HTTP/1.1\r\nHost: n\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n", false,
       "HTTP/1.1 100 Continue\r\n\r\n", End::kWaitingForBytes, 0},
      {__LINE__,
       "POST /nope HTTP/1.1\r\nHost: n\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n",
       false, kNotFound, End::kWaitingForBytes, 1},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece :
         {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{13}}) {
      SCOPED_TRACE("line " + std::to_string(c.line) + ", pieces of " + std::to_string(piece));
      ProtocolDriver driver;
      const ProtocolDriver::Outcome outcome = driver.Converse(c.input, piece, c.then_end);
      EXPECT_EQ(outcome.sent, c.want_sent);
      EXPECT_EQ(outcome.end, c.want_end);
      EXPECT_EQ(driver.console().out_writes().size(), c.want_lines);
    }
  }
}

TEST(ConnectionProtocol, BytesReadInPlaceAreTheSameAsBytesCopiedIn) {
  ProtocolDriver driver;
  server::ConnectionProtocol& protocol = driver.protocol();
  const std::string request = "GET /nope HTTP/1.1\r\nHost: n\r\n\r\n";
  ASSERT_EQ(protocol.Start().kind, Kind::kReceive);
  const std::span<char> space = protocol.ReceiveSpace(driver.context());
  ASSERT_GE(space.size(), request.size());
  request.copy(space.data(), request.size());
  const Action action = protocol.ReceivedInPlace(driver.context(), request.size());
  ASSERT_EQ(action.kind, Kind::kSend);
  EXPECT_EQ(action.bytes, kNotFound);
}

TEST(ConnectionProtocol, ALingerClosesOnceItsByteBoundIsDropped) {
  ProtocolDriver driver;
  ASSERT_EQ(driver.Converse("GET /nope HTTP/1.0\r\n\r\n", 0).end, ProtocolDriver::End::kLingering);
  server::ConnectionProtocol& protocol = driver.protocol();
  const std::string piece(4096, 'x');
  std::size_t dropped = 0;
  while (dropped + piece.size() < server::kLingerBytes) {
    ASSERT_EQ(protocol.Received(driver.context(), piece).kind, Kind::kReceive) << dropped;
    dropped += piece.size();
  }
  EXPECT_EQ(protocol.Received(driver.context(), piece).kind, Kind::kClose);
}

TEST(ConnectionProtocol, WhileAnAnswerIsBusyItTakesARequestsWorthAndNoMore) {
  ProtocolDriver driver;
  server::ConnectionProtocol& protocol = driver.protocol();
  (void)protocol.Start();
  ASSERT_EQ(protocol.Received(driver.context(), "GET /nope HTTP/1.1\r\nHost: n\r\n\r\n").kind,
            Kind::kSend);
  EXPECT_TRUE(protocol.WantsInput());
  // Bytes that come while the answer is on its way wait for it.
  EXPECT_EQ(protocol.Received(driver.context(), std::string(server::kMinRead - 1, 'G')).kind,
            Kind::kNone);
  EXPECT_TRUE(protocol.WantsInput());
  EXPECT_EQ(protocol.Received(driver.context(), "G").kind, Kind::kNone);
  EXPECT_FALSE(protocol.WantsInput());
}

}  // namespace
}  // namespace tallyloom::test

namespace tallyloom::test {
namespace {

// The line's own write was linked before the answer's send and did not take it: on EAGAIN or an
// interruption the line goes the console's own way, otherwise it is dropped as every failed
// console write; the answer goes either way.
TEST(ConnectionProtocol, ALineTheRingDidNotWriteGoesTheConsolesWayOrIsDropped) {
  struct Case {
    int result;
    bool written;
  };
  const std::string request = "GET /nope HTTP/1.1\r\nHost: n\r\n\r\n";
  for (const Case c : {Case{-EAGAIN, true}, Case{-EINTR, true}, Case{-EIO, false},
                       Case{-ENOSPC, false}, Case{12, false}}) {
    SCOPED_TRACE("result " + std::to_string(c.result));
    ProtocolDriver driver(/*lines_before_sends=*/true);
    server::ConnectionProtocol& protocol = driver.protocol();
    (void)protocol.Start();
    const Action first = protocol.Received(driver.context(), request);
    ASSERT_EQ(first.kind, Kind::kSendAfterLine);
    EXPECT_EQ(first.bytes, kNotFound);
    const std::string line(first.line);
    EXPECT_EQ(line.rfind("[LOOM] ", 0), 0u);
    const Action next = protocol.LineNotWritten(driver.context(), c.result);
    ASSERT_EQ(next.kind, Kind::kSend);
    EXPECT_EQ(next.bytes, kNotFound);
    const std::vector<std::string> lines = driver.console().out_writes();
    EXPECT_EQ(lines, c.written ? std::vector<std::string>{line} : std::vector<std::string>{});
    // The line's room and the ring's hold on the stream are given back: the next line is the
    // ring's again, unless a cut line owes the stream a newline first, which the console writes.
    ASSERT_EQ(protocol.Sent(driver.context(), next.bytes.size()).kind, Kind::kReceive);
    EXPECT_EQ(protocol.Received(driver.context(), request).kind,
              c.result > 0 ? Kind::kWaitForConsole : Kind::kSendAfterLine);
  }
}

}  // namespace
}  // namespace tallyloom::test
