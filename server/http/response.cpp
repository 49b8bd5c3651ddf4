// Writing answers into the connection's buffer.
#include "server/http/response.h"

#include <algorithm>
#include <cstring>

#include "support/digits.h"

namespace tallyloom::server {
namespace {

// The status line and fields of an answer, assembled in place and appended in one piece: an
// answer's head is a few hundred bytes at most (Location, which may be long, goes elsewhere).
class Head {
 public:
  // Text that no longer fits is cut at the end of the array, so an overlong field value shortens
  // the head rather than writing past it.
  void Add(std::string_view text) {
    const std::size_t n = std::min(text.size(), sizeof text_ - size_);
    std::memcpy(text_ + size_, text.data(), n);
    size_ += n;
  }
  void AddNumber(std::size_t value) {
    // A number is left out whole rather than cut, since a shortened one would state a different
    // value. The check asks for kMaxDigitsSize characters however short the value is.
    if (size_ + kMaxDigitsSize > sizeof text_) return;
    // WriteDigits returns the end of what it wrote, so the distance from text_ is the new size.
    size_ = static_cast<std::size_t>(WriteDigits(text_ + size_, value) - text_);
  }
  void AppendTo(std::string& out) const { out.append(text_, size_); }

 private:
  char text_[512];
  std::size_t size_ = 0;
};

void AddStatusLine(Head& head, int version, int status) {
  head.Add(version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  head.AddNumber(static_cast<std::size_t>(status));
  head.Add(" ");
  // For a status without a phrase this adds nothing, but the space before it stays: 418 gives
  // "HTTP/1.1 418 \r\n".
  head.Add(ReasonPhrase(status));
  head.Add("\r\n");
}

void AddField(Head& head, std::string_view name, std::string_view value) {
  head.Add(name);
  head.Add(": ");
  head.Add(value);
  head.Add("\r\n");
}

// An HTTP/1.1 peer keeps a connection unless told otherwise; an HTTP/1.0 peer only when told
// (RFC 9112 9.3), and reads an answer without the word as the last one.
void AddConnection(Head& head, int version, bool close) {
  if (version >= 11) {
    if (close) head.Add("Connection: close\r\n");
  } else if (!close) {
    head.Add("Connection: keep-alive\r\n");
  }
}

void AddFieldsAfterLocation(Head& head, const ResponseParts& parts, std::size_t body_size) {
  if (!parts.content_type.empty()) AddField(head, "Content-Type", parts.content_type);
  AddField(head, "Date", parts.date);
  head.Add("Content-Length: ");
  head.AddNumber(body_size);
  head.Add("\r\n");
  AddConnection(head, parts.version, parts.close);
  // The empty line ends the head, so whatever is appended next is read as body.
  head.Add("\r\n");
}

}  // namespace

void ResponseBuffers::ReleaseLarger(std::size_t bound) {
  // Swapping with a temporary frees the memory at the end of the statement; clear() would keep the
  // capacity.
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
  Head head;
  AddStatusLine(head, version, status);
  head.AppendTo(out);
}

// Takes only the body's size because a redirect sends its body later, in pieces. The caller has
// already ended the Location line.
void AppendFieldsAfterLocation(std::string& out, const ResponseParts& parts,
                               std::size_t body_size) {
  Head head;
  AddFieldsAfterLocation(head, parts, body_size);
  head.AppendTo(out);
}

void AppendResponse(std::string& out, const ResponseParts& parts, std::string_view body) {
  Head head;
  AddStatusLine(head, parts.version, parts.status);
  // The size is taken whether or not the body is sent: HEAD on an unknown path still gets
  // "Content-Length: 18" for "404 page not found".
  AddFieldsAfterLocation(head, parts, body.size());
  head.AppendTo(out);
  if (parts.send_body) out += body;
}

void AppendRefusal(std::string& out, const Refusal& refusal) {
  Head head;
  AddStatusLine(head, 11, refusal.status);
  // With no Content-Length, the close of the connection is what marks the end of the body.
  head.Add("Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  head.AppendTo(out);
  if (refusal.status == 501) {
    out += "Unsupported transfer encoding";
    return;
  }
  // A 400 with no reason has the body "400 Bad Request"; a reason follows after a colon and a
  // space.
  AppendDigits(out, refusal.status);
  out += ' ';
  out += ReasonPhrase(refusal.status);
  if (!refusal.reason.empty()) {
    out += ": ";
    out += refusal.reason;
  }
}

void AppendOptionsAnswer(std::string& out, int version, bool close) {
  Head head;
  AddStatusLine(head, version, 200);
  head.Add("Content-Length: 0\r\n");
  AddConnection(head, version, close);
  head.Add("\r\n");
  head.AppendTo(out);
}

}  // namespace tallyloom::server
