// The two cores side by side: the same conversations give the same bytes to the peer and the
// same lines to the console, whichever core moves them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/core.h"
#include "server/http/response.h"
#include "tests/server/http/placed_faults.h"
#include "tests/testing/http_test_client.h"
#include "tests/testing/running_server.h"

namespace tallyloom::test {
namespace {

using namespace std::chrono_literals;
using server::Core;

// Matching is by exact case and an unknown name is no error: "URING" and "epoll" both leave the
// choice automatic. The null value is what getenv gives for an unset variable.
TEST(CoreChoice, EnvironmentNamesACoreOrLeavesTheChoiceToTheKernel) {
  struct Case {
    const char* value;
    Core want;
  };
  const Case cases[] = {
      {nullptr, Core::kAutomatic}, {"", Core::kAutomatic},      {"asio", Core::kAsio},
      {"uring", Core::kUring},     {"URING", Core::kAutomatic}, {"epoll", Core::kAutomatic},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(server::ParseCore(c.value), c.want) << (c.value ? c.value : "(unset)");
  }
}

// The kernel's answer comes in as a callable, so both answers can be tried on whatever machine
// runs the test. A forced core wins over it: kUring stays kUring even where the probe refuses,
// with no quiet fall back to asio.
TEST(CoreChoice, TheKernelDecidesOnlyWhenNoCoreIsForced) {
  const auto allows = [] { return true; };
  const auto refuses = [] { return false; };
  EXPECT_EQ(server::ChooseCore(Core::kAutomatic, allows), Core::kUring);
  EXPECT_EQ(server::ChooseCore(Core::kAutomatic, refuses), Core::kAsio);
  EXPECT_EQ(server::ChooseCore(Core::kAsio, allows), Core::kAsio);
  EXPECT_EQ(server::ChooseCore(Core::kUring, refuses), Core::kUring);
}

// One conversation: pieces sent in turn, each after the answers to the one before have begun
// when `wait_for_answer` says so; the node closes the connection at its end.
struct Conversation {
  const char* label;
  std::vector<std::string> pieces;
  bool wait_for_answer = false;
};

// Two runs happen at different moments, so Date values may differ while all else must match.
// "Date: Fri\r\n" becomes "Date: -\r\n", for each answer in the text. The field name stays in
// place, so the search must go on from at + 1 or it would find the same field forever.
std::string WithoutDates(std::string text) {
  const std::string_view field = "Date: ";
  for (std::size_t at = text.find(field); at != std::string::npos; at = text.find(field, at + 1)) {
    const std::size_t end = text.find('\r', at);
    if (end == std::string::npos) break;
    text.replace(at + field.size(), end - at - field.size(), "-");
  }
  return text;
}

// An access-log line without its stamp and duration, the two fields that differ run to run.
std::string WithoutTimes(const std::string& line) {
  // Other console lines pass unchanged and are compared byte for byte.
  if (!line.starts_with("[LOOM] ")) return line;
  std::vector<std::string> fields;
  std::size_t from = 0;
  // Splitting at every bar loses nothing, since the fields are joined with bars again: "[LOOM]
  // stamp | 200 | 1.3s | peer" becomes "[LOOM] -| 200 |-| peer". A bar inside a path merely makes
  // one more field.
  for (std::size_t bar = line.find('|'); bar != std::string::npos; bar = line.find('|', from)) {
    fields.push_back(line.substr(from, bar - from));
    from = bar + 1;
  }
  fields.push_back(line.substr(from));
  // Without a third field there is no duration to blank, and fields[2] would be out of range.
  if (fields.size() < 3) return line;
  fields[0] = "[LOOM] -";
  fields[2] = "-";
  std::string joined;
  for (const std::string& field : fields) joined += (joined.empty() ? "" : "|") + field;
  return joined;
}

struct Transcript {
  std::vector<std::string> answers;  // every byte each conversation got, Date values blanked
  std::vector<std::string> out;      // console lines, times blanked
  std::string err;
};

// Runs all conversations against one server, one connection at a time, each read to its end before
// the next opens, so that the order of the console lines can be compared too.
Transcript Converse(Core core, const std::vector<Conversation>& conversations) {
  Transcript transcript;
  RunningServer server(FakeSystem(), server::RunMode::kDebug, 0, 2, nullptr, core);
  for (const Conversation& conversation : conversations) {
    TestClient client(server.port());
    for (const std::string& piece : conversation.pieces) {
      // EXPECT rather than ASSERT, because an ASSERT can only leave a function that returns void.
      EXPECT_TRUE(client.Send(piece)) << conversation.label;
      if (conversation.wait_for_answer) {
        EXPECT_TRUE(client.AnswerBegun()) << conversation.label;
      }
    }
    transcript.answers.push_back(WithoutDates(client.ReadToClose().value_or("(no close)")));
  }
  // Stopped before the console is read, so that what is logged late in the last conversation is
  // not missed.
  server.Stop();
  for (const std::string& line : server.console().out_writes()) {
    transcript.out.push_back(WithoutTimes(line));
  }
  transcript.err = server.console().err();
  return transcript;
}

TEST(BothCores, GiveTheSameBytesToPeersAndTheSameLinesToTheConsole) {
  if (!server::KernelAllowsUring()) GTEST_SKIP() << "this kernel refuses io_uring";
  const std::string close = "Connection: close\r\n";
  const std::string get_nope = "GET /nope HTTP/1.1\r\nHost: n\r\n\r\n";
  std::vector<std::string> bytes;
  // Each character becomes a piece of its own, so the request can reach the parser split at any
  // point, even inside a line end.
  for (const char c : "GET /server_info?x HTTP/1.1\r\nHost: n\r\n" + close + "\r\n") {
    bytes.emplace_back(1, c);
  }
  // Each conversation must end with the server closing, by Connection: close, by HTTP/1.0 without
  // keep-alive or by a refusal, since Converse reads until the close.
  const std::vector<Conversation> conversations = {
      {"pipelined, then close",
       {get_nope + "GET /server_info HTTP/1.1\r\nHost: n\r\n\r\n" +
        "HEAD /server_info/ HTTP/1.1\r\nHost: n\r\n\r\n" + "GET /nope HTTP/1.1\r\nHost: n\r\n" +
        close + "\r\n"}},
      {"HTTP/1.0 kept alive, then not",
       {"GET /server_info HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
        "GET /nope HTTP/1.0\r\n\r\n"},
       true},
      {"refused", {"GET / HTTP/1.1\r\n\r\n"}},
      {"refused after an answer", {get_nope, "GET / HTTP/1.1\r\nHost: a b\r\n\r\n"}, true},
      {"a body after 100 Continue",
       {"POST /nope HTTP/1.1\r\nHost: n\r\nExpect: 100-continue\r\nContent-Length: 4\r\n" + close +
            "\r\n",
        "body"},
       true},
      {"chunked body",
       {"POST /nope HTTP/1.1\r\nHost: n\r\nTransfer-Encoding: chunked\r\n" + close +
        "\r\n4\r\nbody\r\n0\r\n\r\n"}},
      {"a redirect longer than one piece",
       {"GET /server_info/?" + std::string(100'000, 'q') + "\xff HTTP/1.1\r\nHost: n\r\n" + close +
        "\r\n"}},
      {"byte by byte", bytes},
      {"OPTIONS *", {"OPTIONS * HTTP/1.1\r\nHost: n\r\n" + close + "\r\n"}},
  };
  const Transcript asio = Converse(Core::kAsio, conversations);
  const Transcript uring = Converse(Core::kUring, conversations);
  ASSERT_EQ(asio.answers.size(), uring.answers.size());
  for (std::size_t i = 0; i < conversations.size(); ++i) {
    EXPECT_EQ(asio.answers[i], uring.answers[i]) << conversations[i].label;
    // Without this, two cores that both failed to close would count as agreeing.
    EXPECT_NE(asio.answers[i], "(no close)") << conversations[i].label;
  }
  EXPECT_EQ(asio.out, uring.out);
  EXPECT_EQ(asio.err, uring.err);
  // Keeps two consoles that are equally empty from passing as equal.
  EXPECT_GE(uring.out.size(), 8u);
}

// bytes cut into pieces of the sizes given in turn, the last one again and again.
std::vector<std::string> Cut(std::string_view bytes, const std::vector<std::size_t>& sizes) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0, i = 0; at < bytes.size(); ++i) {
    const std::string_view piece = bytes.substr(at, sizes[std::min(i, sizes.size() - 1)]);
    pieces.emplace_back(piece);
    at += piece.size();
  }
  return pieces;
}

// What each conversation got, on a node serving on core: every piece sent in turn, then the
// sending side shut.
std::vector<std::string> AnswersOn(Core core, const std::vector<std::vector<std::string>>& talks) {
  std::vector<std::string> answers;
  RunningServer server(FakeSystem(), server::RunMode::kDebug, 0, 2, nullptr, core);
  for (const std::vector<std::string>& pieces : talks) {
    TestClient client(server.port());
    for (const std::string& piece : pieces) EXPECT_TRUE(client.Send(piece));
    client.ShutdownSend();
    answers.push_back(client.ReadToClose().value_or("(no close)"));
  }
  server.Stop();
  return answers;
}

// Where a request holds more than one fault, the first in byte order names the refusal on both
// cores, whatever each read of theirs held: the io_uring core receives in pieces of 1 KiB, the
// Asio core reads 256 bytes first.
TEST(BothCores, RefuseTheSameBytesAlikeHoweverTheyArrive) {
  if (!server::KernelAllowsUring()) GTEST_SKIP() << "this kernel refuses io_uring";
  struct Split {
    std::string bytes;
    std::vector<std::vector<std::size_t>> cuts;
    std::string_view reason;
  };
  const std::size_t whole = std::string::npos;
  const std::string host = "GET / HTTP/1.1\r\nHost: n\r\n";
  const Split splits[] = {
      {ColonlessLineThenBareCr(),
       {{whole}, {1024}, {256, whole}, {std::vector<std::size_t>(420, 1)}},
       "malformed header field"},
      {"GET /a HTTP/1.2\r\nHost: n\r\n\r\n",
       {{whole}, {16, whole}},
       "unsupported protocol version"},
      {host + "Bad Name\nX: y\r\n\r\n", {{whole}, {30, whole}, {1}}, "malformed header field"},
      {"GET /a\nHost: n\r\n\r\n", {{whole}, {1}}, "malformed request target"},
      // The peer stops inside the section: the fault's line has ended, so it is refused.
      {host + "Bad Name: x\r\nX: y", {{whole}, {1}}, "malformed header field"},
  };
  std::vector<std::vector<std::string>> talks;
  std::vector<std::string> wanted;
  for (const Split& split : splits) {
    std::string refusal;
    server::AppendRefusal(refusal, {400, split.reason});
    for (const std::vector<std::size_t>& sizes : split.cuts) {
      std::vector<std::size_t> cut = sizes;
      if (cut.size() > 1) cut.push_back(whole);  // the rest in one piece
      talks.push_back(Cut(split.bytes, cut));
      wanted.push_back(refusal);
    }
  }
  const std::vector<std::string> asio = AnswersOn(Core::kAsio, talks);
  const std::vector<std::string> uring = AnswersOn(Core::kUring, talks);
  ASSERT_EQ(asio.size(), talks.size());
  ASSERT_EQ(uring.size(), talks.size());
  for (std::size_t i = 0; i < talks.size(); ++i) {
    EXPECT_EQ(asio[i], wanted[i]) << "conversation " << i << " on the Asio core";
    EXPECT_EQ(uring[i], wanted[i]) << "conversation " << i << " on the io_uring core";
  }
}

}  // namespace
}  // namespace tallyloom::test
