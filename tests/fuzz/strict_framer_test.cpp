// The differential fuzz target's strict framer against cases read off RFC 9112 and RFC 9110, so
// a finding it reports is the reader's fault and not the oracle's.
#include "fuzz/strict_framer.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tallyloom::fuzz {
namespace {

// "request 27", "request 27 close", "refused host-value", "incomplete", one per request, ", "
// between.
std::string Describe(std::string_view stream) {
  std::string out;
  // Ends are counted from the start of the stream, not of the request: a 53-byte request followed
  // by one of 27 bytes gives "request 53, request 80". A connection that persists is then read on,
  // so a stream that is used up closes with "incomplete".
  for (const Framed& f : FrameRequests(stream)) {
    if (!out.empty()) out += ", ";
    switch (f.verdict) {
      case Framed::Verdict::kRequest:
        out += "request " + std::to_string(f.end) + (f.persists ? "" : " close");
        break;
      case Framed::Verdict::kRefused:
        out += "refused " + RuleNames(f.rules);
        break;
      case Framed::Verdict::kIncomplete:
        out += "incomplete";
        break;
    }
  }
  return out;
}

// The line is filled with __LINE__ where the row is written, because Check reports failures from
// its own loop, which would not tell the rows apart.
struct Case {
  int line;
  std::string stream;
  std::string want;
};

// Adds the blank line that ends the header section, so the fields must bring their own CRLF. With
// "Host: h" the request is 16 + 9 + 2 = 27 bytes, the number many rows expect.
std::string Get(std::string_view version, std::string_view fields) {
  return "GET / HTTP/" + std::string(version) + "\r\n" + std::string(fields) + "\r\n";
}

// Rows with chunks add their own length to this head. The one starting with "A" has 7 bytes of
// chunk line, 12 of data with CRLF, 5 of last chunk and 2 of final CRLF: 57 + 26 = 83.
const std::string kChunkedHead =
    "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";  // 57 bytes

void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE("line " + std::to_string(c.line));
    EXPECT_EQ(Describe(c.stream), c.want);
  }
}

TEST(StrictFramer, EndsRequestsAndKnowsWhenTheConnectionCloses) {
  Check({
      {__LINE__, Get("1.1", "Host: h\r\n"), "request 27, incomplete"},
      {__LINE__, "\r\n\r\n" + Get("1.1", "Host: h\r\n"), "request 31, incomplete"},
      {__LINE__, Get("1.0", ""), "request 18 close"},
      {__LINE__, Get("1.0", "Connection: Keep-Alive\r\n"), "request 42, incomplete"},
      // The close option wins over keep-alive, in one field or two (section 9.3).
      {__LINE__, Get("1.0", "Connection: keep-alive, close\r\n"), "request 49 close"},
      {__LINE__, Get("1.0", "Connection: keep-alive\r\nConnection: close\r\n") + Get("1.0", ""),
       "request 61 close"},
      {__LINE__, Get("1.1", "Host: h\r\nConnection: ,close\r\n"), "request 47 close"},
      // A later minor version is read as 1.1.
      {__LINE__, Get("1.2", "Host: h\r\n"), "request 27, incomplete"},
      {__LINE__, "\r", "incomplete"},
      {__LINE__, Get("1.1", "Host: h\r\n").substr(0, 26), "incomplete"},
  });
}

// Repeated lengths are accepted when they agree as numbers, so "5, 5" and "005" together mean 5,
// but an empty list element is refused. The large sizes sit on the 64-bit edge: ffffffffffffffff
// is 2^64 - 1 and merely waits for data, while 10000000000000000 in hex, like 18446744073709551616
// in decimal, is 2^64 and is refused.
TEST(StrictFramer, FramesBodiesByLengthOrChunks) {
  const std::string post = "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: ";
  Check({
      {__LINE__, post + "5\r\n\r\nhello" + Get("1.1", "Host: h\r\n"),
       "request 53, request 80, incomplete"},
      {__LINE__, post + "5, 5\r\nContent-Length: 005\r\n\r\nhello", "request 77, incomplete"},
      {__LINE__, post + "5\r\n\r\nhell", "incomplete"},
      {__LINE__, post + "5, 6\r\n\r\nhello", "refused content-length"},
      {__LINE__, post + "+5\r\n\r\nhello", "refused content-length"},
      {__LINE__, post + "5,\r\n\r\nhello", "refused content-length"},
      {__LINE__, post + "18446744073709551616\r\n\r\n", "refused content-length"},
      {__LINE__, kChunkedHead + "5;a=b ; q=\"x y\\\"z\"\r\nhello\r\n0;e\r\nX: t\r\n\r\n",
       "request 97, incomplete"},
      {__LINE__, kChunkedHead + "A \t;a\r\n0123456789\r\n000\r\n\r\n", "request 83, incomplete"},
      {__LINE__, kChunkedHead + "ffffffffffffffff\r\nx", "incomplete"},
      {__LINE__, kChunkedHead + "10000000000000000\r\n", "refused chunk-size"},
      {__LINE__, kChunkedHead + "5\r\nhelloXY0\r\n\r\n", "refused chunk-data-end"},
      {__LINE__, kChunkedHead + "0x5\r\n", "refused chunk-extension"},
      {__LINE__, kChunkedHead + "0\r\nX : t\r\n\r\n", "refused trailer-field"},
      {__LINE__, kChunkedHead + "0\r\nX: t\r\n y\r\n\r\n", "refused obs-fold"},
  });
}

// chunk-ext = *( BWS ";" BWS token [ BWS "=" BWS ( token / quoted-string ) ] ), RFC 9110
// section 5.6.4 for the quoted-string.
TEST(StrictFramer, ChecksChunkExtensionsByteByByte) {
  // Whitespace after the size is fine only if a semicolon follows. In a quoted value, a backslash
  // takes the next byte with it, so the value that ends in an escaped quote is still open when CR
  // arrives. A lone LF breaks the extension rule inside quotes and the line-end rule outside them.
  // Bytes from 0x80 up and tabs may be quoted, 0x7f may not.
  Check({
      // The smuggling proof: LF inside a quoted value.
      {__LINE__,
       "POST /outer HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n6;a=\"\nzzz\"\r\n\r\n"
       "004e\r\n0\r\n\r\nGET /server_info?smuggled=lf-ext HTTP/1.1\r\nHost: a\r\n"
       "Content-Length: 7\r\n\r\n\r\n0\r\n\r\n",
       "refused chunk-extension"},
      {__LINE__, kChunkedHead + "1;a=\"\\\"\r\nx\r\n", "refused chunk-extension"},
      {__LINE__, kChunkedHead + "1;a=\"\\\n\"\r\nx\r\n", "refused chunk-extension"},
      {__LINE__, kChunkedHead + "0;a=\"\x7f\"\r\n\r\n", "refused chunk-extension"},
      {__LINE__, kChunkedHead + "0;a=\"\x80\\\x80\t\"\r\n\r\n", "request 71, incomplete"},
      {__LINE__, kChunkedHead + "1;\r\nx\r\n", "refused chunk-extension"},
      {__LINE__, kChunkedHead + "1 \r\nx\r\n", "refused chunk-extension"},
      {__LINE__, kChunkedHead + "1;a \r\nx\r\n", "refused chunk-extension"},
      {__LINE__, kChunkedHead + "1;a=b=c\r\nx\r\n", "refused chunk-extension"},
      {__LINE__, kChunkedHead + "1;a\nb\r\nx\r\n", "refused bare-line-end"},
      {__LINE__, kChunkedHead + "1;a=\"open", "incomplete"},
  });
}

TEST(StrictFramer, RefusesWhatTheRfcRefusesAndWhereItMayChoose) {
  // Stops after the Host line, without the blank line, so that rows can add framing fields and end
  // the section themselves.
  const std::string post = "POST /a HTTP/1.1\r\nHost: h\r\n";
  // A request that breaks two rules lists both, joined by a bar: in "chunked, gzip" the chunked
  // coding isn't last and gzip is unknown, while "gzip, chunked" has only the second problem. The
  // row with a NUL passes its length, 17, because a string built from the bare literal would stop
  // at that byte.
  Check({
      {__LINE__, "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", "refused request-line"},
      {__LINE__, "G@T / HTTP/1.1\r\nHost: h\r\n\r\n", "refused request-line"},
      {__LINE__, "GET / http/1.1\r\nHost: h\r\n\r\n", "refused request-line"},
      {__LINE__, Get("2.0", "Host: h\r\n"), "refused version"},
      {__LINE__, "GET / HTTP/1.1\nHost: h\r\n\r\n", "refused bare-line-end"},
      {__LINE__, Get("1.1", "Host: h\r\nX: a\rb\r\n"), "refused bare-line-end"},
      {__LINE__, Get("1.1", "Host: h\r\nX: a\r\n b\r\n"), "refused obs-fold"},
      {__LINE__, Get("1.1", " X: a\r\nHost: h\r\n"), "refused field-line"},
      {__LINE__, Get("1.1", "Host : h\r\n"), "refused field-line"},
      {__LINE__, Get("1.1", std::string("Host: h\r\nX: a\0b\r\n", 17)), "refused field-value"},
      {__LINE__, Get("1.1", ""), "refused host-missing"},
      {__LINE__, Get("1.1", "Host: h\r\nHost: h\r\n"), "refused host-repeated"},
      {__LINE__, Get("1.1", "Host: a b\r\n"), "refused host-value"},
      {__LINE__, Get("1.1", "Host: h\r\nConnection: a/b\r\n"), "refused connection"},
      {__LINE__, post + "Transfer-Encoding: gzip, chunked\r\n\r\n", "refused unknown-coding"},
      {__LINE__, post + "Transfer-Encoding: chunked, gzip\r\n\r\n",
       "refused transfer-coding|unknown-coding"},
      {__LINE__, post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       "refused transfer-coding"},
      {__LINE__, post + "Transfer-Encoding: chunked;q=1\r\n\r\n", "refused transfer-coding"},
      {__LINE__, post + "Transfer-Encoding: , chunked\r\n\r\n0\r\n\r\n", "request 64, incomplete"},
      {__LINE__, post + "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
       "refused length-and-coding"},
      {__LINE__, "POST /a HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "refused coding-on-http10"},
  });
}

TEST(StrictFramer, ChecksTheTargetAgainstItsMethod) {
  // Adds 13 bytes to the request line, so the 18 bytes of "OPTIONS * HTTP/1.1" end at 31.
  const auto line = [](std::string_view request_line) {
    return std::string(request_line) + "\r\nHost: h\r\n\r\n";
  };
  // The asterisk goes with OPTIONS and host:port with CONNECT. GET still takes "h:443", since that
  // also has the shape of an absolute URI with the scheme "h". A bad byte in the path or query is
  // named target-char; the same quote in the host makes the whole target fail.
  Check({
      {__LINE__, line("OPTIONS * HTTP/1.1"), "request 31, incomplete"},
      {__LINE__, line("GET * HTTP/1.1"), "refused target"},
      {__LINE__, line("CONNECT h:443 HTTP/1.1"), "request 35, incomplete"},
      {__LINE__, line("CONNECT /a HTTP/1.1"), "refused target"},
      {__LINE__, line("GET h:443 HTTP/1.1"), "request 31, incomplete"},
      {__LINE__, line("GET http://u@h/ HTTP/1.1"), "refused target"},
      {__LINE__, line("GET http:///a HTTP/1.1"), "refused target"},
      {__LINE__, line("GET /a\"b HTTP/1.1"), "refused target-char"},
      {__LINE__, line("GET /a?%zz HTTP/1.1"), "refused target-char"},
      {__LINE__, line("GET http://h\"/ HTTP/1.1"), "refused target"},
  });
}

// Where a reader has every byte a refusal rests on: the header section, the chunk line.
TEST(StrictFramer, SaysWhereARefusalIsDecided) {
  // Looks at the last entry, the one where framing stopped. The check is an EXPECT because
  // GoogleTest's ASSERT macros can't be used in a function that returns a value.
  const auto decided = [](std::string_view stream) {
    const std::vector<Framed> framed = FrameRequests(stream);
    EXPECT_EQ(framed.back().verdict, Framed::Verdict::kRefused);
    return framed.back().decided;
  };
  // 16 bytes of request line, 11 of Host line and 2 of blank line make 29: the bad host counts as
  // decided at the end of the header section. Without the blank line, as in the next check, the
  // refusal stands but its place is npos.
  EXPECT_EQ(decided(Get("1.1", "Host: a b\r\n")), 29u);
  EXPECT_EQ(decided("GET / HTTP/1.1\r\nHost: a b\r\n"), std::string_view::npos);
  // The chunk line is 9 bytes with its CRLF, and the "x" behind it isn't needed.
  EXPECT_EQ(decided(kChunkedHead + "1;a=\"\\\"\r\nx"), 57u + 9);
  // 3 bytes of chunk line, 5 of data and the 2 that should have been CRLF.
  EXPECT_EQ(decided(kChunkedHead + "5\r\nhelloXY"), 57u + 10);
  // The trailer section has no closing blank line yet, so the position stays open, as it does for
  // an unfinished header section.
  EXPECT_EQ(decided(kChunkedHead + "0\r\nX : t\r\n"), std::string_view::npos);
}

}  // namespace
}  // namespace tallyloom::fuzz
