// The framing tokens from which the differential target builds its pipelined streams: whole
// request lines and fields, the pieces they are made of, bodies that fit the Content-Length
// tokens, chunk lines and extensions, and the odd forms a strict framer must refuse.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace tallyloom::fuzz {

inline constexpr std::array<std::string_view, 128> kFramingTokens = {
    // Request lines.
    "GET / HTTP/1.1\r\n", "GET /server_info HTTP/1.1\r\n", "POST /a HTTP/1.1\r\n",
    "GET / HTTP/1.0\r\n", "POST /a HTTP/1.0\r\n", "HEAD /server_info/ HTTP/1.1\r\n",
    "OPTIONS * HTTP/1.1\r\n", "GET http://h:8088/server_info?q HTTP/1.1\r\n",
    "CONNECT h:443 HTTP/1.1\r\n", "BREW /a HTTP/1.1\r\n",
    // Their pieces, and targets of every form.
    "GET ", "POST ", "OPTIONS ", "CONNECT ", " HTTP/1.1\r\n", " HTTP/1.0\r\n", " HTTP/1.2\r\n",
    " HTTP/2.0\r\n", "HTTP/1.1", "HTTP/1.10", "Connection: Upgrade\r\nUpgrade: h2c\r\n", "HTTP/0.9",
    "/server_info", "/", "//", "*", "Proxy-Connection: keep-alive\r\n", "?a=1&b=2", "%41", "%zz",
    "http://", "https://u@h/", "[::1]", "[v7.a:b]", "[::ffff:10.0.0.1]", "[1:2:3:4:5:6:7:8]",
    ":8088",
    // Fields.
    "Host: h\r\n", "Host: ", "Host:\r\n", "Host: [::1]:8088\r\n", "Host: 10.0.0.1\r\n",
    "Host: a%2Eb.example\r\n", "Host: h:\r\n", "Host: a@b\r\n", "Host: a b\r\n",
    "Host: h\r\nHost: h\r\n", "Content-Length: 0\r\n", "Content-Length: 5\r\n",
    "Content-Length: 27\r\n", "Content-Length: ", "Content-Length: 5, 5\r\n",
    "Content-Length: 5,\r\n", "Content-Length: 05\r\n", "Content-Length: +5\r\n",
    "Content-Length: 5\r\nContent-Length: 5\r\n", "Content-Length: 18446744073709551616\r\n",
    "Transfer-Encoding: chunked\r\n", "Transfer-Encoding: ", "chunked", "Chunked", "gzip",
    "identity", ", ", "Transfer-Encoding: chunked, gzip\r\n",
    "Transfer-Encoding: gzip, chunked\r\n", "Transfer-Encoding: , chunked\r\n",
    "Transfer-Encoding: chunked;q=1\r\n", "Transfer-Encoding: \"chunked\"\r\n",
    "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n",
    "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
    "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n", "Connection: close\r\n",
    "Connection: keep-alive\r\n", "Connection: Keep-Alive\r\n", "Connection: ", "close",
    "keep-alive", "Connection: keep-alive, close\r\n", "Connection: close, keep-alive\r\n",
    "Connection: keep-alive\r\nConnection: close\r\n", "Expect: 100-continue\r\n", "X: y\r\n",
    "X-Empty:\r\n", "X-Filler: 0123456789abcdef0123456789abcdef\r\n", "Trailer: X\r\n", ": ",
    // Line ends, folds.
    "\r\n", "\r\n\r\n", "\r\n ", "\r\n\t",
    // Whole requests, and bodies that fit the lengths above (27: a request hidden in a body).
    "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
    "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
    "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", "hello", "x",
    // Chunk lines and data.
    "5\r\nhello\r\n", "1\r\nx\r\n", "1b\r\n", "a\r\n0123456789\r\n", "A\r\n0123456789\r\n",
    "0\r\n\r\n", "0\r\n", "\r\n0\r\n\r\n", "000", "0x5", "5 ", "ffffffffffffffff",
    "10000000000000000", "0;ext\r\nX: t\r\n\r\n", "X-Trailer: t\r\n",
    // Chunk extensions, quoted values among them.
    "1;a=b\r\nx\r\n", "1;a=\"v\"\r\nx\r\n", "5\t;a\r\nhello\r\n", ";a=b", ";name=\"q\\\"v\"",
    " ; a = \"v\"", ";", "=", "\"\\\"", "\\\n", "\"\n\"", "0;a=\"\x7f\"\r\n\r\n",
    // Bytes at and above 0x80, which the input can't give as themselves.
    "\x80", "\xff", "\xc3\xa9", "\xa0"};
static_assert(
    [] {
      for (const std::string_view token : kFramingTokens) {
        if (token.empty()) return false;
      }
      return true;
    }(),
    "one token for each byte from 0x80 up");

// The stream an input stands for: a byte below 0x80 is itself, a byte from 0x80 up is the token
// kFramingTokens[byte - 0x80]. Stops before the stream would pass `cap` bytes.
inline std::string BuildStream(std::string_view input, std::size_t cap) {
  std::string stream;
  for (const char c : input) {
    const auto byte = static_cast<unsigned char>(c);
    const std::string_view piece =
        byte < 0x80 ? std::string_view(&c, 1) : kFramingTokens[byte - 0x80];
    if (stream.size() + piece.size() > cap) break;
    stream.append(piece);
  }
  return stream;
}

}  // namespace tallyloom::fuzz
