// The request reader over plain bytes, each case fed whole and in small pieces.
#include "server/http/request_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallyloom::server {
namespace {

// One thing the reader said: a request ("GET /path keep-alive") or a refusal ("400 reason").
std::vector<std::string> ReadAll(std::string_view input, std::size_t piece) {
  RequestReader reader;
  reader.Begin();
  std::vector<std::string> said;
  std::string pending;
  std::size_t fed = 0;
  for (;;) {
    std::size_t consumed = 0;
    const RequestReader::Event event = reader.Feed(pending, consumed);
    pending.erase(0, consumed);
    if (event == RequestReader::Event::kRefused) {
      said.push_back(std::to_string(reader.refusal().status) + " " +
                     std::string(reader.refusal().reason));
      return said;
    }
    if (event == RequestReader::Event::kRequest) {
      const RequestHead& head = reader.head();
      said.push_back(std::string(head.method) + " " + std::string(head.path) +
                     (head.keep_alive ? " keep-alive" : " close") +
                     (head.chunked ? " chunked" : ""));
      reader.Begin();
      continue;
    }
    // The caller never holds more than the reader allows.
    EXPECT_LE(pending.size(), reader.BufferLimit());
    if (fed == input.size()) return said;
    const std::size_t room = reader.BufferLimit() - pending.size();
    const std::size_t n = std::min({piece, room, input.size() - fed});
    pending.append(input.substr(fed, n));
    fed += n;
  }
}

struct Case {
  int line;
  std::string input;
  std::vector<std::string> want;
};

std::string Head(std::string_view request_line, std::string_view fields = "Host: h\r\n") {
  return std::string(request_line) + "\r\n" + std::string(fields) + "\r\n";
}

void Check(const Case& c, std::initializer_list<std::size_t> pieces) {
  for (const std::size_t piece : pieces) {
    SCOPED_TRACE("line " + std::to_string(c.line) + ", pieces of " + std::to_string(piece));
    EXPECT_EQ(ReadAll(c.input, piece), c.want);
  }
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
  for (const Case& c : cases) Check(c, {1 << 30, 1, 7});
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
      // Folding is refused in a trailer section as in the header.
      {__LINE__,
       post + "Transfer-Encoding: chunked\r\n\r\n0\r\nX: a\r\n b\r\n\r\n",
       {"400 malformed chunked body"}},
      // An earlier good request is still read.
      {__LINE__,
       Head("GET /a HTTP/1.1") + "NOT A REQUEST\r\n\r\n",
       {"GET /a keep-alive", "400 malformed request line"}},
  };
  for (const Case& c : cases) Check(c, {1 << 30, 1});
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
    Check({__LINE__, data_chunk, {"400 malformed chunked body"}}, {1 << 30, 1, 7});
    const std::string last_chunk = chunked + "1\r\nx\r\n0" + ext + "\r\n\r\n" + after;
    Check({__LINE__, last_chunk, {"400 malformed chunked body"}}, {1 << 30, 1, 7});
  }
  // A front end that ends chunk lines at a bare LF would see one request where these are two.
  const std::string smuggled =
      "POST /outer HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n6;a=\"\nzzz\"\r\n"
      "\r\n004e\r\n0\r\n\r\nGET /server_info?smuggled=lf-ext HTTP/1.1\r\nHost: a\r\n"
      "Content-Length: 7\r\n\r\n\r\n0\r\n\r\n";
  Check({__LINE__, smuggled, {"400 malformed chunked body"}}, {1 << 30, 1, 7});
  // The chunk's data must end with CR LF, and a wrong byte there is refused as it comes; lines
  // end with CR LF alone.
  Check({__LINE__, chunked + "1\r\nxy\r\n0\r\n\r\n", {"400 malformed chunked body"}}, {1 << 30, 1});
  Check({__LINE__, chunked + "5\r\nhelloX", {"400 malformed chunked body"}}, {1 << 30, 1, 7});
  Check({__LINE__, chunked + "5\r\nhello\rX", {"400 malformed chunked body"}}, {1 << 30, 1, 7});
  Check({__LINE__, chunked + "1\nx\r\n0\r\n\r\n", {"400 malformed chunked body"}}, {1 << 30, 1});
  Check({__LINE__, chunked + "1\rx\r\n0\r\n\r\n", {"400 malformed chunked body"}}, {1 << 30, 1});
}

// An unterminated quote is refused as soon as its line has ended, not after 64 KiB more.
TEST(RequestReader, UnterminatedQuotedExtensionIsRefusedAtTheLineEnd) {
  const std::string head = "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const std::string body : {"1;a=\"\\\"\r\n", "1;a=\"x\r\n", "0;a=\"\r\n"}) {
    Check({__LINE__, head + body, {"400 malformed chunked body"}}, {1 << 30, 1});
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
           {"400 malformed Host header"}},
          {1 << 30});
    Check({__LINE__,
           Head("GET /a HTTP/1.0", "Host: " + host + "\r\n"),
           {"400 malformed Host header"}},
          {1 << 30});
  }
  // Control bytes and DEL are refused in every field value before the Host rule looks.
  for (const std::string host : {"a\x01", "a\x7f", "a\x1b",
                                 "::\x01"
                                 "1",
                                 "::1\x7f"}) {
    Check({__LINE__,
           Head("GET /a HTTP/1.1", "Host: " + host + "\r\n"),
           {"400 malformed header field"}},
          {1 << 30});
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
  Check({__LINE__, sized(kLimit), {"GET /a keep-alive"}}, {1 << 30, 4096, 100000});
  Check({__LINE__, sized(kLimit + 1), {"431 "}}, {1 << 30, 4096, 100000});
  // A request line alone over the limit, and an endless header: refused without reading on.
  Check({__LINE__, "GET /" + std::string(kLimit, 'p'), {"431 "}}, {1 << 30, 65536});
  Check({__LINE__, start + std::string(3 * kLimit, 'v'), {"431 "}}, {1 << 30, 65536});
}

TEST(RequestReader, EndlessChunkLineIsRefusedWithBoundedMemory) {
  const std::string head = "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  Check({__LINE__, head + "1;" + std::string(1 << 20, 'e'), {"400 chunk line too long"}},
        {1 << 30, 4096});
  Check({__LINE__, head + "0\r\nX: " + std::string(1 << 20, 't'), {"400 chunk line too long"}},
        {1 << 30, 4096});
}

}  // namespace
}  // namespace tallyloom::server
