// Response bytes: status line, headers and body gathered in one buffer, to leave in one write.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "server/http/request_reader.h"

namespace tallyloom::server {

// Buffers reused by one connection for every answer it sends; every answer of this service is
// far shorter than the reserved size, so a request costs no allocation.
struct ResponseBuffers {
  static constexpr std::size_t kReserved = 2048;
  // Reserves on the first answer, so that a connection that never sends a request costs none.
  void Reserve() {
    if (out.capacity() < kReserved) out.reserve(kReserved);
    if (body.capacity() < kReserved) body.reserve(kReserved);
  }
  std::string out;   // the bytes sent
  std::string body;  // the body, built before the head because the head gives its length
  // Returns memory after an answer that outgrew the reserve (a redirect of a long query).
  void ReleaseLarge();
};

// What an answer given through routing is made of.
struct ResponseParts {
  int version = 11;  // the request's: 10 or 11
  int status = 200;
  std::string_view content_type;  // empty: no Content-Type
  std::string_view location;      // empty: no Location
  std::string_view date;          // the Date header's value
  bool close = false;             // the connection closes after this answer
  bool send_body = true;          // false for HEAD: Content-Length still counts the body
};

// "OK", "Moved Permanently", "Not Found", ... ("" for codes the service never sends).
std::string_view ReasonPhrase(int status);

// Appends status line, Location, Content-Type, Date, Content-Length, the Connection field (below),
// the blank line and the body. Connection says "close" on an HTTP/1.1 answer after which the
// connection closes and "keep-alive" on an HTTP/1.0 answer after which it stays open.
void AppendResponse(std::string& out, const ResponseParts& parts, std::string_view body);

// The HTTP layer's own answer to a refused request: always HTTP/1.1, no Date and no
// Content-Length, "Connection: close", the body repeating the status (and reason).
void AppendRefusal(std::string& out, const Refusal& refusal);

// The answer to OPTIONS "*": 200 with Content-Length 0 and the Connection field as above.
void AppendOptionsAnswer(std::string& out, int version, bool close);

}  // namespace tallyloom::server
