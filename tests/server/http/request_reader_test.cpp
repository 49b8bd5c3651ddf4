// The request reader over plain bytes, each case fed whole, byte by byte and in pieces of every
// size: however the bytes arrive, the reader says the same.
#include "server/http/request_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "fuzz/framing_tokens.h"
#include "fuzz/reader_input.h"
#include "tests/server/http/placed_faults.h"

namespace tallyloom::server {
namespace {

// What the reader made of a stream: what it said, in order (a request "GET /path keep-alive", a
// refusal "400 reason"), where each request ended, and whether it was left inside a message.
struct Reading {
  std::vector<std::string> said;
  std::vector<std::size_t> ends;
  bool waiting = false;

  bool operator==(const Reading&) const = default;
};

void PrintTo(const Reading& reading, std::ostream* out) {
  *out << ::testing::PrintToString(reading.said) << " ending at "
       << ::testing::PrintToString(reading.ends) << (reading.waiting ? ", waiting" : "");
}

// Feeds input as a session does, in pieces of the sizes given in turn, the last one again and
// again (none: as much as the reader allows at a time).
Reading ReadAll(std::string_view input, const std::vector<std::size_t>& pieces) {
  RequestReader reader;
  reader.Begin();
  Reading reading;
  std::string pending;
  std::size_t fed = 0;
  std::size_t next_piece = 0;
  for (;;) {
    std::size_t consumed = 0;
    const RequestReader::Event event = reader.Feed(pending, consumed);
    pending.erase(0, consumed);
    if (event == RequestReader::Event::kRefused) {
      reading.said.push_back(std::to_string(reader.refusal().status) + " " +
                             std::string(reader.refusal().reason));
      return reading;
    }
    if (event == RequestReader::Event::kRequest) {
      const RequestHead& head = reader.head();
      reading.said.push_back(std::string(head.method) + " " + std::string(head.path) +
                             (head.keep_alive ? " keep-alive" : " close") +
                             (head.chunked ? " chunked" : ""));
      reading.ends.push_back(fed - pending.size());
      reader.Begin();
      continue;
    }
    // The caller never holds more than the reader allows.
    EXPECT_LE(pending.size(), reader.BufferLimit());
    if (fed == input.size()) {
      reading.waiting = !reader.Idle();
      return reading;
    }
    std::size_t piece = input.size();
    if (!pieces.empty()) piece = pieces[std::min(next_piece++, pieces.size() - 1)];
    const std::size_t room = reader.BufferLimit() - pending.size();
    const std::size_t n = std::min({piece, room, input.size() - fed});
    pending.append(input.substr(fed, n));
    fed += n;
  }
}

// The splits every stream is fed in: byte by byte and in pieces of each size up to its length,
// and seeded splits of mixed sizes. A long stream gets a sample: byte by byte, a few small sizes
// and seeded large ones (a megabyte in pieces of a few bytes, again and again, is all the test
// would do).
std::vector<std::vector<std::size_t>> SplitsOf(std::size_t length) {
  constexpr std::size_t kEverySizeUpTo = 2048;
  static constexpr std::size_t kSizes[] = {1, 2, 3, 4, 5, 8, 17, 64, 511, 1024, 4096, 65536};
  constexpr std::size_t kFirstLarge = 8;
  std::mt19937 random(static_cast<std::mt19937::result_type>(length));
  std::vector<std::vector<std::size_t>> splits;
  const bool sampled = length > kEverySizeUpTo;
  if (!sampled) {
    for (std::size_t size = 1; size <= length; ++size) splits.push_back({size});
  } else {
    for (const std::size_t size : {1, 3, 4096, 65536}) splits.push_back({size});
    for (int i = 0; i < 4; ++i) splits.push_back({kSizes[kFirstLarge] + random() % length});
  }
  const std::size_t first = sampled ? kFirstLarge : 0;
  for (int i = 0; i < (sampled ? 6 : 12); ++i) {
    std::vector<std::size_t> split;
    for (std::size_t total = 0; total < length; total += split.back()) {
      split.push_back(kSizes[first + random() % (std::size(kSizes) - first)]);
    }
    splits.push_back(split);
  }
  return splits;
}

// Every split of input reads as input fed whole does; returns that reading.
Reading ReadAlikeInEverySplit(std::string_view input) {
  const Reading whole = ReadAll(input, {});
  for (const std::vector<std::size_t>& split : SplitsOf(input.size())) {
    const Reading reading = ReadAll(input, split);
    if (reading != whole) {
      ADD_FAILURE() << "fed in pieces of " << ::testing::PrintToString(split) << ": "
                    << ::testing::PrintToString(reading)
                    << "\nfed whole: " << ::testing::PrintToString(whole);
      break;  // one split is proof enough
    }
  }
  return whole;
}

struct Case {
  int line;
  std::string input;
  std::vector<std::string> want;
  bool waiting = false;  // left inside a message when the input ends
};

std::string Head(std::string_view request_line, std::string_view fields = "Host: h\r\n") {
  return std::string(request_line) + "\r\n" + std::string(fields) + "\r\n";
}

// The case reads as it wants whole, and alike in every split.
void Check(const Case& c) {
  SCOPED_TRACE("line " + std::to_string(c.line));
  const Reading reading = ReadAlikeInEverySplit(c.input);
  EXPECT_EQ(reading.said, c.want);
  EXPECT_EQ(reading.waiting, c.waiting);
}

TEST(RequestReader, ReadsRequestsAndSkipsTheirBodies) {
  const std::string get = Head("GET /a HTTP/1.1");
  const Case cases[] = {
      {__LINE__, get, {"GET /a keep-alive"}},
      {__LINE__, "\r\n\r\n" + get, {"GET /a keep-alive"}},
      {__LINE__, get + Head("HEAD /b HTTP/1.1"), {"GET /a keep-alive", "HEAD /b keep-alive"}},
      {__LINE__, Head("GET /a HTTP/1.0", ""), {"GET /a close"}},
      {__LINE__, Head("GET /a HTTP/1.0", "Connection: keep-alive\r\n"), {"GET /a keep-alive"}},
      {__LINE__, Head("GET /a HTTP/1.1", "Host: h\r\nConnection: close\r\n"), {"GET /a close"}},
      {__LINE__,
       Head("GET /%41%2f%zz? HTTP/1.1").replace(4, 11, "/%41%2f?%zz"),
       {"GET /A/ keep-alive"}},
      {__LINE__, Head("GET http://h:1/x%20y?q HTTP/1.1"), {"GET /x y keep-alive"}},
      {__LINE__, Head("GET http://h HTTP/1.1"), {"GET  keep-alive"}},
      {__LINE__, Head("OPTIONS * HTTP/1.1"), {"OPTIONS * keep-alive"}},
      {__LINE__, Head("BREW /a HTTP/1.1"), {"BREW /a keep-alive"}},
      // Bodies, however framed, are never read as the next request.
      {__LINE__,
       Head("POST /a HTTP/1.1", "Host: h\r\nContent-Length: 19\r\n") + Head("GET /x HTTP/1.1", "") +
           get,
       {"POST /a keep-alive", "GET /a keep-alive"}},
      {__LINE__,
       Head("POST /a HTTP/1.1", "Host: h\r\nContent-Length: 42, 42\r\n") + std::string(42, 'x') +
           get,
       {"POST /a keep-alive", "GET /a keep-alive"}},
      {__LINE__,
       Head("POST /a HTTP/1.1", "Host: h\r\nTransfer-Encoding: chunked\r\n") +
           "3;a=b\r\nGET\r\n10\r\n" + std::string(16, 'y') + "\r\n0\r\nHost: t\r\n\r\n" + get,
       {"POST /a keep-alive chunked", "GET /a keep-alive"}},
      // Chunk extensions as RFC 9112 writes them: tokens, quoted values with obs-text and
      // quoted-pairs, blanks around ';' and '='; in data chunks and in the last one.
      {__LINE__,
       Head("POST /a HTTP/1.1", "Host: h\r\nTransfer-Encoding: chunked\r\n") +
           "1 ; a = b;c=\"q \\\" \\\\ \xff\\\xff\t!\"\r\nx\r\n0;d;e=\"\"\r\n\r\n" + get,
       {"POST /a keep-alive chunked", "GET /a keep-alive"}},
      // Host values: empty, a port, IP literals, every reg-name character and percent escapes.
      {__LINE__,
       Head("GET /a HTTP/1.1", "Host:\r\n") + Head("GET /a HTTP/1.1", "Host: h:8088\r\n") +
           Head("GET /a HTTP/1.1", "Host: [::1]:80\r\n") +
           Head("GET /a HTTP/1.1", "Host: [v7.a:b]\r\n") +
           Head("GET /a HTTP/1.1", "Host: 10.0.0.1:\r\n") +
           Head("GET /a HTTP/1.1", "Host: aZ09-._~!$&'()*+,;=%2f\r\n"),
       std::vector<std::string>(6, "GET /a keep-alive")},
      // IPv6 addresses without brackets, as some clients write them, with a port or without.
      {__LINE__,
       Head("GET /a HTTP/1.1", "Host: ::1\r\n") + Head("GET /a HTTP/1.1", "Host: ::1:8088\r\n") +
           Head("GET /a HTTP/1.1", "Host: fe80::1\r\n") +
           Head("GET /a HTTP/1.1", "Host: ::ffff:10.0.0.1:80\r\n"),
       std::vector<std::string>(4, "GET /a keep-alive")},
      // IPv4-mapped forms, up to the longest an IPv6 address has (45 characters), in brackets
      // or without, and as an absolute target's authority.
      {__LINE__,
       Head("GET /a HTTP/1.1", "Host: [0000:0000:0000:00:0:ffff:255.255.255.255]\r\n") +
           Head("GET /a HTTP/1.1", "Host: [0000:0000:0000:0000:0000:ffff:255.255.255.255]:80\r\n") +
           Head("GET /a HTTP/1.1", "Host: 0000:0000:0000:0000:0000:ffff:255.255.255.255:80\r\n") +
           Head("GET http://[0000:0000:0000:0000:0000:ffff:255.255.255.255]/a HTTP/1.1"),
       std::vector<std::string>(4, "GET /a keep-alive")},
      // "close" wins over "keep-alive", in one field or two.
      {__LINE__,
       Head("GET /a HTTP/1.0", "Connection: keep-alive, close\r\n") + get,
       {"GET /a close", "GET /a keep-alive"}},
      {__LINE__,
       Head("GET /a HTTP/1.0", "Connection: keep-alive\r\nConnection: close\r\n"),
       {"GET /a close"}},
      {__LINE__,
       Head("GET /a HTTP/1.1", "Host: h\r\nConnection: Keep-Alive,CLOSE\r\n"),
       {"GET /a close"}},
      // A field value far beyond what a field container could hold.
      {__LINE__,
       Head("GET /a HTTP/1.1", "Host: h\r\nX: " + std::string(200000, 'v') + "\r\n"),
       {"GET /a keep-alive"}},
  };
  for (const Case& c : cases) Check(c);
}

TEST(RequestReader, RefusesWhatItCannotRead) {
  const std::string post = "POST /a HTTP/1.1\r\nHost: h\r\n";
  const Case cases[] = {
      {__LINE__, "GET /a HTTP/1.1\r\n\r\n", {"400 missing required Host header"}},
      {__LINE__, Head("GET /a HTTP/1.1", "Host: h\r\nHost: i\r\n"), {"400 too many Host headers"}},
      {__LINE__, Head("GET /a%4 HTTP/1.1"), {"400 malformed request target"}},
      {__LINE__, Head("GET /a% HTTP/1.1"), {"400 malformed request target"}},
      {__LINE__, Head("GET /a%5G HTTP/1.1"), {"400 malformed request target"}},
      {__LINE__, Head("GET /a%G5 HTTP/1.1"), {"400 malformed request target"}},
      {__LINE__, Head("GET a HTTP/1.1"), {"400 malformed request target"}},
      {__LINE__, Head("GET host:80 HTTP/1.1"), {"400 malformed request target"}},
      {__LINE__, Head("GET /a HTTP/1.2"), {"400 unsupported protocol version"}},
      {__LINE__, Head("GET /a HTTP/2.0"), {"400 unsupported protocol version"}},
      {__LINE__, Head("GET /a HTTP/0.9"), {"400 unsupported protocol version"}},
      {__LINE__, Head("G@T /a HTTP/1.1"), {"400 malformed method"}},
      {__LINE__, "GET /a HTTP/1.1\nHost: h\n\n", {"400 malformed line ending"}},
      {__LINE__, "GET /a HTTP/1.1\r\nHost: h\n\n", {"400 malformed line ending"}},
      {__LINE__,
       Head("GET /a HTTP/1.1", "Host: h\r\nBad Name: x\r\n"),
       {"400 malformed header field"}},
      {__LINE__,
       Head("GET /a HTTP/1.1", "Host: h\r\nX: a\r\n " + std::string(5000, 'f') + "\r\n"),
       {"400 header field too long"}},
      {__LINE__,
       post + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n",
       {"400 invalid Content-Length"}},
      {__LINE__, post + "Content-Length: -1\r\n\r\n", {"400 invalid Content-Length"}},
      {__LINE__,
       post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       {"400 conflicting Transfer-Encoding"}},
      {__LINE__,
       post + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       {"400 invalid Content-Length"}},
      {__LINE__, post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", {"400 malformed chunked body"}},
      {__LINE__,
       Head("GET /a HTTP/1.1", "Host: h\r\nX: a\r\n\tb\r\n"),
       {"400 obsolete line folding"}},
      {__LINE__,
       "POST /a HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {"400 chunked request on HTTP/1.0"}},
      // Every coding but exactly one "chunked" is unsupported (and never read as "no body").
      {__LINE__, post + "Transfer-Encoding: gzip\r\n\r\n", {"501 "}},
      {__LINE__, post + "Transfer-Encoding: chunked, gzip\r\n\r\n", {"501 "}},
      {__LINE__, post + "Transfer-Encoding: gzip, chunked\r\n\r\n", {"501 "}},
      {__LINE__, post + "Transfer-Encoding: xchunked\r\n\r\n", {"501 "}},
      {__LINE__, post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", {"501 "}},
      {__LINE__, post + "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nGET /", {"501 "}},
      // A version cut short: the header section has ended, so nothing more can complete it.
      {__LINE__, "GET / h\r\n\r\n", {"400 malformed request line"}},
      {__LINE__, "GET / \r\nHost: h\r\n\r\n", {"400 malformed request line"}},
      // The authority of an absolute-form target stands for Host: held to the same rule.
      {__LINE__, Head("GET http:///x HTTP/1.1"), {"400 malformed request target"}},
      {__LINE__, Head("GET HTTPS://?q HTTP/1.1"), {"400 malformed request target"}},
      {__LINE__, Head("GET http://:8088/x HTTP/1.1"), {"400 malformed request target"}},
      {__LINE__, Head("GET http://u@h/ HTTP/1.1"), {"400 malformed request target"}},
      {__LINE__, Head("GET http://h:8x/ HTTP/1.1"), {"400 malformed request target"}},
      {__LINE__, Head("GET http://[zz]/ HTTP/1.1"), {"400 malformed request target"}},
      {__LINE__, Head("GET http://a%5G/ HTTP/1.1"), {"400 malformed request target"}},
      // Folding is refused in a trailer section as in the header.
      {__LINE__,
       post + "Transfer-Encoding: chunked\r\n\r\n0\r\nX: a\r\n b\r\n\r\n",
       {"400 malformed chunked body"}},
      // An earlier good request is still read.
      {__LINE__,
       Head("GET /a HTTP/1.1") + "NOT A REQUEST\r\n\r\n",
       {"GET /a keep-alive", "400 malformed request line"}},
  };
  for (const Case& c : cases) Check(c);
}

// Where a request holds several faults, the first in byte order names the refusal: never the one
// that the bytes of a read happened to reach.
TEST(RequestReader, TheFirstFaultNamesTheRefusal) {
  const std::string host = "GET / HTTP/1.1\r\nHost: h\r\n";
  const Case cases[] = {
      // 1,996 bytes: a line without a colon at byte 395; at 1,319 an LF CR pair for a line end
      // (a bare LF, then a bare CR at byte 1,320).
      {__LINE__, test::ColonlessLineThenBareCr(), {"400 malformed header field"}},
      {__LINE__, host + "NoColon\r\nX: b\n\rY: a\r\n\r\n", {"400 malformed header field"}},
      {__LINE__, host + "Bad Name\nX: y\r\n\r\n", {"400 malformed header field"}},
      {__LINE__, host + "X: a\x01\nY: b\r\n\r\n", {"400 malformed header field"}},
      {__LINE__, host + "Content-Length: x\r\nY\n\r\n", {"400 invalid Content-Length"}},
      {__LINE__, host + "X\n: a\r\nBad Name: b\r\n\r\n", {"400 malformed line ending"}},
      {__LINE__, "GET /a%zz HTTP/1.1\r\nHost: h\r\nX\n\r\n", {"400 malformed request target"}},
      // In the request line an LF without CR is read with the line, as its last byte.
      {__LINE__, "GET /a\nHost: h\r\n\r\n", {"400 malformed request target"}},
      {__LINE__, "G@T /a HTTP/1.1\nHost: h\r\n\r\n", {"400 malformed method"}},
      // A version cut short is wrong once its line has ended, before what comes next.
      {__LINE__, "GET / h\r\n\n", {"400 malformed request line"}},
      {__LINE__, "GET / h\r\nX", {"400 malformed request line"}},
      // A fault is named once its line has ended, though the section never does; the first
      // bytes of a request and of a line are looked at as they come (a TLS handshake is refused
      // at once), the rest of an unfinished line only once it ends.
      {__LINE__, host + "Bad Name: x\r\nX: y", {"400 malformed header field"}},
      {__LINE__, "\x16\x03\x01\x02\x00", {"400 malformed method"}},
      {__LINE__, "GET\x01", {"400 malformed method"}},
      {__LINE__, host + "X@", {"400 malformed header field"}},
      {__LINE__, host + "X: a\x01b", {}, true},
  };
  for (const Case& c : cases) Check(c);
}

TEST(RequestReader, RefusesChunkLinesOutsideTheGrammar) {
  const std::string chunked = "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string after = "\r\nGET /a HTTP/1.1\r\nHost: h\r\n\r\n";
  // Each extension goes in a data chunk and in the last chunk.
  const std::string bad_extensions[] = {
      ";a=\"\nzzz\"", ";a=\"\0\"",   ";a=\"\x01\"",
      ";a=\"\v\"",    ";a=\"\f\"",   ";a=\"\x1b\"",
      ";a=\"\x7f\"",  ";a=\"\\\n\"", ";a=\"\\\x7f\"",
      ";a=\"\\\"",    ";a=\"",       ";a=b\"c\"",
      ";a=b c",       ";a b",        ";a=",
      ";=b",          ";",           " ",
      "; a\x7f",      ";a=\x80",     "x",
  };
  for (const std::string& ext : bad_extensions) {
    SCOPED_TRACE("extension " + ::testing::PrintToString(ext));
    const std::string data_chunk = chunked + "1" + ext + "\r\nx\r\n0\r\n\r\n" + after;
    Check({__LINE__, data_chunk, {"400 malformed chunked body"}});
    const std::string last_chunk = chunked + "1\r\nx\r\n0" + ext + "\r\n\r\n" + after;
    Check({__LINE__, last_chunk, {"400 malformed chunked body"}});
  }
  // A front end that ends chunk lines at a bare LF would see one request where these are two.
  const std::string smuggled =
      "POST /outer HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n6;a=\"\nzzz\"\r\n"
      "\r\n004e\r\n0\r\n\r\nGET /server_info?smuggled=lf-ext HTTP/1.1\r\nHost: a\r\n"
      "Content-Length: 7\r\n\r\n\r\n0\r\n\r\n";
  Check({__LINE__, smuggled, {"400 malformed chunked body"}});
  // The chunk's data must end with CR LF, and a wrong byte there is refused as it comes; lines
  // end with CR LF alone.
  Check({__LINE__, chunked + "1\r\nxy\r\n0\r\n\r\n", {"400 malformed chunked body"}});
  Check({__LINE__, chunked + "5\r\nhelloX", {"400 malformed chunked body"}});
  Check({__LINE__, chunked + "5\r\nhello\rX", {"400 malformed chunked body"}});
  Check({__LINE__, chunked + "1\nx\r\n0\r\n\r\n", {"400 malformed chunked body"}});
  Check({__LINE__, chunked + "1\rx\r\n0\r\n\r\n", {"400 malformed chunked body"}});
}

// An unterminated quote is refused as soon as its line has ended, not after 64 KiB more.
TEST(RequestReader, UnterminatedQuotedExtensionIsRefusedAtTheLineEnd) {
  const std::string head = "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const std::string body : {"1;a=\"\\\"\r\n", "1;a=\"x\r\n", "0;a=\"\r\n"}) {
    Check({__LINE__, head + body, {"400 malformed chunked body"}});
  }
}

TEST(RequestReader, RefusesInvalidHostValues) {
  const std::string hosts[] = {
      "a b",
      "a\tb",
      "a\"b",
      "a\\b",
      "a\x80",
      "\xff",
      "a%",
      "a%4",
      "a%zz",
      "a%5G",
      "a%G5",
      "a:b",
      "a:1:2",
      "[::1",
      "[::1]x",
      "[::1]:a",
      "[zz]",
      "[v.a]",
      "[v1.]",
      "a@b",
      "a/b",
      "a?b",
      "a#b",
      "a[b]",
      // Without brackets, an IPv6 address takes no other byte either.
      ":: 1",
      "::\t1",
      "::\"1",
      "::\\1",
      "::\x80"
      "1",
      "::1:8x",
      "1::2::3",
      "::1%eth0",
      "::g",
  };
  for (const std::string& host : hosts) {
    SCOPED_TRACE("Host " + ::testing::PrintToString(host));
    Check({__LINE__,
           Head("GET /a HTTP/1.1", "Host: " + host + "\r\n"),
           {"400 malformed Host header"}});
    Check({__LINE__,
           Head("GET /a HTTP/1.0", "Host: " + host + "\r\n"),
           {"400 malformed Host header"}});
  }
  // Control bytes and DEL are refused in every field value before the Host rule looks.
  for (const std::string host : {"a\x01", "a\x7f", "a\x1b",
                                 "::\x01"
                                 "1",
                                 "::1\x7f"}) {
    Check({__LINE__,
           Head("GET /a HTTP/1.1", "Host: " + host + "\r\n"),
           {"400 malformed header field"}});
  }
}

TEST(RequestReader, HeaderLimitCountsTheWholeSectionExactly) {
  constexpr std::size_t kLimit = RequestReader::kHeaderLimit;
  static_assert(kLimit == 1052672);
  const std::string start = "GET /a HTTP/1.1\r\nHost: h\r\nX: ";
  const auto sized = [&](std::size_t total) {
    return start + std::string(total - start.size() - 4, 'v') + "\r\n\r\n";
  };
  EXPECT_EQ(sized(kLimit).size(), kLimit);
  Check({__LINE__, sized(kLimit), {"GET /a keep-alive"}});
  Check({__LINE__, sized(kLimit + 1), {"431 "}});
  // A request line alone over the limit, and an endless header: refused without reading on.
  Check({__LINE__, "GET /" + std::string(kLimit, 'p'), {"431 "}});
  Check({__LINE__, start + std::string(3 * kLimit, 'v'), {"431 "}});
  // A fault within the limit comes before it: named even in a line that the limit cuts.
  std::string control = start + std::string(2 * kLimit, 'v');
  control[kLimit - 1] = '\x01';
  Check({__LINE__, control, {"400 malformed header field"}});
  const std::string folded = "GET /a HTTP/1.1\r\nHost: h\r\nX: a\r\n " + std::string(5000, 'f');
  Check({__LINE__, folded + "\r\nY: " + std::string(kLimit, 'v'), {"400 header field too long"}});
}

std::vector<std::pair<std::string, std::string>> Seeds(const std::string& target) {
  std::vector<std::pair<std::string, std::string>> seeds;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(TALLYLOOM_FUZZ_CORPUS) + "/" + target)) {
    std::ifstream file(entry.path(), std::ios::binary);
    // Read by size: the stream-iterator form trips g++ 12's null-dereference warning at -O1.
    std::string bytes(static_cast<std::size_t>(entry.file_size()), '\0');
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    seeds.emplace_back(entry.path().filename(), std::move(bytes));
  }
  return seeds;
}

// The fuzz targets' seeds, as the streams their targets make of them.
TEST(RequestReader, ReadsTheFuzzSeedsAlikeInEverySplit) {
  std::size_t streams = 0;
  for (const auto& [name, data] : Seeds("request_reader")) {
    SCOPED_TRACE("request_reader seed " + name);
    const std::optional<fuzz::ReaderInput> input = fuzz::ParseReaderInput(data);
    if (!input) continue;
    ReadAlikeInEverySplit(input->stream);
    ++streams;
  }
  for (const auto& [name, data] : Seeds("request_framing")) {
    SCOPED_TRACE("request_framing seed " + name);
    ReadAlikeInEverySplit(fuzz::BuildStream(std::string_view(data).substr(1), 1 << 20));
    ++streams;
  }
  for (const auto& [name, data] : Seeds("routing")) {
    SCOPED_TRACE("routing seed " + name);
    ReadAlikeInEverySplit("GET " + data.substr(1) + " HTTP/1.1\r\nHost: n\r\n\r\n");
    ++streams;
  }
  EXPECT_GE(streams, 30u);
}

TEST(RequestReader, EndlessChunkLineIsRefusedWithBoundedMemory) {
  const std::string head = "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  Check({__LINE__, head + "1;" + std::string(1 << 20, 'e'), {"400 chunk line too long"}});
  Check({__LINE__, head + "0\r\nX: " + std::string(1 << 20, 't'), {"400 chunk line too long"}});
}

}  // namespace
}  // namespace tallyloom::server
