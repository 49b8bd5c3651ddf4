// Response bytes: status line, headers and body gathered in one buffer, to leave in one write.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "server/http/connection/connection_memory.h"
#include "server/http/piecewise_text.h"
#include "server/http/request_reader.h"

namespace tallyloom::server {

// Buffers reused by one connection for every answer it sends; every ordinary answer of this
// service is far shorter than kAnswerReserved, so a request costs no allocation.
struct ResponseBuffers {
  // Reserves on the first answer, so that a connection that never sends a request costs none.
  void Reserve() {
    if (out.capacity() < kAnswerReserved) out.reserve(kAnswerReserved);
    if (body.capacity() < kAnswerReserved) body.reserve(kAnswerReserved);
  }
  // Puts the next piece of a long answer in out; false when the answer has been sent whole.
  bool NextPiece() {
    if (rest.done()) return false;
    out.clear();
    rest.AppendNext(out, kAnswerPiece);
    return true;
  }
  // Frees every buffer larger than `bound`.
  void ReleaseLarger(std::size_t bound);

  std::string out;           // the bytes to send now
  PiecewiseText rest;        // what follows them
  std::string body;          // the body, built before the head because the head gives its length
  std::string console_line;  // the line the answer writes to standard output, if any
  // A failure report for standard error, written before console_line, if the chain failed.
  std::string console_report;
};

// What an answer given through routing is made of.
struct ResponseParts {
  int version = 11;  // the request's: 10 or 11
  int status = 200;
  std::string_view content_type;  // empty: no Content-Type
  std::string_view date;          // the Date header's value
  bool close = false;             // the connection closes after this answer
  bool send_body = true;          // false for HEAD: Content-Length still counts the body
};

// The interim answer to a request that expects 100-continue.
inline constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

// "OK", "Moved Permanently", "Not Found", ... ("" for codes the service never sends).
std::string_view ReasonPhrase(int status);

// "HTTP/1.1 301 Moved Permanently\r\n" (or HTTP/1.0).
void AppendStatusLine(std::string& out, int version, int status);

// The fields that follow Location, then the blank line: Content-Type, Date, Content-Length and
// the Connection field (below).
void AppendFieldsAfterLocation(std::string& out, const ResponseParts& parts, std::size_t body_size);

// Appends status line, Content-Type, Date, Content-Length, the Connection field (below), the
// blank line and the body. Connection says "close" on an HTTP/1.1 answer after which the
// connection closes and "keep-alive" on an HTTP/1.0 answer after which it stays open.
void AppendResponse(std::string& out, const ResponseParts& parts, std::string_view body);

// The HTTP layer's own answer to a refused request: always HTTP/1.1, no Date and no
// Content-Length, "Connection: close", the body repeating the status (and reason).
void AppendRefusal(std::string& out, const Refusal& refusal);

// The answer to OPTIONS "*": 200 with Content-Length 0 and the Connection field as above.
void AppendOptionsAnswer(std::string& out, int version, bool close);

}  // namespace tallyloom::server
