// Writing answers into the connection's buffer.
#include "server/http/response.h"

#include <charconv>

namespace tallyloom::server {
namespace {

void AppendHeader(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

// An HTTP/1.1 peer keeps a connection unless told otherwise; an HTTP/1.0 peer only when told
// (RFC 9112 9.3), and reads an answer without the word as the last one.
void AppendConnection(std::string& out, int version, bool close) {
  if (version >= 11) {
    if (close) out += "Connection: close\r\n";
  } else if (!close) {
    out += "Connection: keep-alive\r\n";
  }
}

void AppendContentLength(std::string& out, std::size_t length) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, length).ptr;
  AppendHeader(out, "Content-Length", std::string_view(digits, end - digits));
}

}  // namespace

void ResponseBuffers::ReleaseLarger(std::size_t bound) {
  if (out.capacity() > bound) std::string().swap(out);
  if (body.capacity() > bound) std::string().swap(body);
  if (console_line.capacity() > bound) std::string().swap(console_line);
  rest.ReleaseLarger(bound);
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    default:
      return "";
  }
}

void AppendStatusLine(std::string& out, int version, int status) {
  out += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  char digits[8];
  const auto end = std::to_chars(digits, digits + sizeof digits, status).ptr;
  out.append(digits, end);
  out += ' ';
  out += ReasonPhrase(status);
  out += "\r\n";
}

void AppendFieldsAfterLocation(std::string& out, const ResponseParts& parts,
                               std::size_t body_size) {
  if (!parts.content_type.empty()) AppendHeader(out, "Content-Type", parts.content_type);
  AppendHeader(out, "Date", parts.date);
  AppendContentLength(out, body_size);
  AppendConnection(out, parts.version, parts.close);
  out += "\r\n";
}

void AppendResponse(std::string& out, const ResponseParts& parts, std::string_view body) {
  AppendStatusLine(out, parts.version, parts.status);
  if (!parts.location.empty()) AppendHeader(out, "Location", parts.location);
  AppendFieldsAfterLocation(out, parts, body.size());
  if (parts.send_body) out += body;
}

void AppendRefusal(std::string& out, const Refusal& refusal) {
  AppendStatusLine(out, 11, refusal.status);
  out += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  if (refusal.status == 501) {
    out += "Unsupported transfer encoding";
    return;
  }
  char digits[8];
  const auto end = std::to_chars(digits, digits + sizeof digits, refusal.status).ptr;
  out.append(digits, end);
  out += ' ';
  out += ReasonPhrase(refusal.status);
  if (!refusal.reason.empty()) {
    out += ": ";
    out += refusal.reason;
  }
}

void AppendOptionsAnswer(std::string& out, int version, bool close) {
  AppendStatusLine(out, version, 200);
  out += "Content-Length: 0\r\n";
  AppendConnection(out, version, close);
  out += "\r\n";
}

}  // namespace tallyloom::server
