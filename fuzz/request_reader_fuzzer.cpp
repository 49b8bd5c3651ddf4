// Fuzz target: a connection's bytes through the request reader and the router, fed the way a
// session feeds them, once in the largest pieces it allows and once in random splits.
//
// Input: fuzz/reader_input.h (byte 0 seeds the splits, or pads the first header to near the
// limit; a padded run costs as much as a few hundred others, so it is kept rare). Every request
// the reader returns is checked against framing computed here from the bytes alone, so a body can
// never pass for a request, and both feeds must give the same answers: the same requests framed
// alike, the same refusal with the same reason, or both left waiting for more.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/feed_splits.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_router.h"
#include "fuzz/reader_input.h"
#include "server/console/request_head.h"
#include "server/http/request_reader.h"
#include "server/http/response.h"

namespace {

using tallyloom::fuzz::Splits;
using tallyloom::server::RequestHead;
using tallyloom::server::RequestReader;
constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kEndOfHeader = "\r\n\r\n";
constexpr std::size_t npos = std::string_view::npos;

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
           return lower(x) == lower(y);
         });
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The fields of a head as names and values, read independently of the parser.
struct Field {
  std::string_view name;
  std::string value;
};

std::vector<Field> Fields(std::string_view head) {
  std::vector<Field> fields;
  std::size_t pos = head.find(kCrlf) + 2;  // behind the request line
  while (pos < head.size()) {
    const std::size_t end = head.find(kCrlf, pos);
    const std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty()) break;
    // Folded lines are refused: joined, a folded framing field could frame the body where
    // another reader would not.
    FUZZ_CHECK(line[0] != ' ' && line[0] != '\t');
    const std::size_t colon = line.find(':');
    FUZZ_CHECK(colon != npos && colon > 0);  // the reader passed a line that is no field
    fields.push_back({line.substr(0, colon), std::string(TrimBlanks(line.substr(colon + 1)))});
  }
  return fields;
}

// The body length that Content-Length fields give: every value (lists split at commas) must be
// digits of the same decimal value ("04" and "4" agree: no reader frames them differently).
// nullopt when they don't agree or don't parse.
std::optional<std::uint64_t> ContentLength(const std::vector<Field>& fields, bool& present) {
  present = false;
  std::optional<std::uint64_t> agreed;
  for (const Field& f : fields) {
    if (!IEquals(f.name, "content-length")) continue;
    present = true;
    std::string_view rest = f.value;
    for (;;) {
      const std::size_t comma = rest.find(',');
      std::string_view item = TrimBlanks(rest.substr(0, comma));
      if (item.empty() || item.find_first_not_of("0123456789") != npos) return std::nullopt;
      while (item.size() > 1 && item.front() == '0') item.remove_prefix(1);
      if (item.size() > 19) return std::nullopt;
      const std::uint64_t value = std::stoull(std::string(item));
      if (agreed && *agreed != value) return std::nullopt;
      agreed = value;
      if (comma == npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return agreed.value_or(0);
}

// Where a chunked body that starts at `from` ends, read by RFC 9112 section 7.1 alone: size
// lines (hex size, anything up to CR LF), data, CR LF; the last chunk, trailer lines, CR LF.
std::optional<std::size_t> ChunkedBodyEnd(std::string_view s, std::size_t from) {
  std::size_t pos = from;
  for (;;) {
    const std::size_t line_end = s.find(kCrlf, pos);
    if (line_end == npos) return std::nullopt;
    std::uint64_t size = 0;
    std::size_t digits = 0;
    for (std::size_t i = pos; i < line_end; ++i, ++digits) {
      const char c = s[i];
      int v = -1;
      if (c >= '0' && c <= '9') v = c - '0';
      if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
      if (v < 0) break;
      if (size >> 60) return std::nullopt;
      size = size * 16 + static_cast<std::uint64_t>(v);
    }
    if (digits == 0) return std::nullopt;
    pos = line_end + 2;
    if (size == 0) {
      const std::size_t end = s.find(kEndOfHeader, pos - 2);
      if (end == npos) return std::nullopt;
      return end + 4;
    }
    if (s.size() - pos < size + 2 || s.substr(pos + size, 2) != kCrlf) return std::nullopt;
    pos += size + 2;
  }
}

struct Answer {
  std::size_t begin = 0;  // where the request's first byte is in the stream
  std::size_t end = 0;    // behind its last byte (a request's only)
  std::string bytes;      // what the peer receives
  bool refusal = false;

  bool operator==(const Answer&) const = default;
};

// What a connection got, and whether its last request was left waiting for more bytes.
struct Served {
  std::vector<Answer> answers;
  bool waiting = false;

  bool operator==(const Served&) const = default;
};

// Checks one request the reader returned against the stream it came from.
void CheckRequest(std::string_view stream, std::size_t begin, std::size_t end,
                  const RequestHead& head) {
  const std::size_t blank_line = stream.find(kEndOfHeader, begin);
  FUZZ_CHECK(blank_line != npos);
  const std::size_t header_end = blank_line + 4;
  FUZZ_CHECK(header_end - begin <= RequestReader::kHeaderLimit);
  FUZZ_CHECK(head.raw == stream.substr(begin, header_end - begin));

  // The request line: method, target, version exactly as sent, one space apart.
  const std::string_view line = std::string_view(head.raw).substr(0, head.raw.find(kCrlf));
  FUZZ_CHECK(head.version == 10 || head.version == 11);
  FUZZ_CHECK(line == std::string(head.method) + " " + std::string(head.target) +
                         (head.version == 10 ? " HTTP/1.0" : " HTTP/1.1"));

  const std::vector<Field> fields = Fields(head.raw);
  int hosts = 0;
  int codings = 0;
  bool only_chunked = true;
  for (const Field& f : fields) {
    if (IEquals(f.name, "host")) ++hosts;
    if (IEquals(f.name, "transfer-encoding")) {
      ++codings;
      only_chunked = only_chunked && IEquals(f.value, "chunked");
    }
  }
  FUZZ_CHECK(hosts <= 1);
  FUZZ_CHECK(head.version == 10 || hosts == 1);
  bool has_length = false;
  const std::optional<std::uint64_t> length = ContentLength(fields, has_length);

  // Framing: two readers must never disagree about where this request ends.
  if (codings > 0) {
    FUZZ_CHECK(codings == 1 && only_chunked && head.chunked && head.version == 11);
    FUZZ_CHECK(!has_length);  // refused rather than guessed
    const std::optional<std::size_t> body_end = ChunkedBodyEnd(stream, header_end);
    FUZZ_CHECK(body_end.has_value() && *body_end == end);
  } else {
    FUZZ_CHECK(!head.chunked);
    FUZZ_CHECK(length.has_value());
    FUZZ_CHECK(end - header_end == *length);
  }
}

std::size_t HeaderValueEnd(std::string_view answer, std::string_view name, std::size_t& value) {
  const std::size_t at = answer.find("\r\n" + std::string(name) + ": ");
  if (at == npos) return npos;
  value = at + name.size() + 4;
  return answer.find(kCrlf, value);
}

// An answer given through routing: well formed, and the routing decision the one for the head.
void CheckRoutedAnswer(const RequestHead& head, std::string_view answer) {
  FUZZ_CHECK(answer.substr(0, 9) == (head.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 "));
  const int status = std::stoi(std::string(answer.substr(9, 3)));
  const std::size_t head_end = answer.find(kEndOfHeader);
  FUZZ_CHECK(head_end != npos);
  const std::string_view response_head = answer.substr(0, head_end + 2);
  // Every header line is "Name: value" with no control byte: nothing from the request can
  // split the answer.
  for (std::size_t pos = 0; pos < response_head.size();) {
    const std::size_t end = response_head.find(kCrlf, pos);
    for (std::size_t i = pos; i < end; ++i) {
      const auto c = static_cast<unsigned char>(response_head[i]);
      FUZZ_CHECK(c >= 0x20 && c != 0x7F);
    }
    pos = end + 2;
  }
  const std::string_view body = answer.substr(head_end + 4);
  std::size_t value = 0;
  const std::size_t length_end = HeaderValueEnd(answer, "Content-Length", value);
  FUZZ_CHECK(length_end != npos);
  const std::size_t length = std::stoul(std::string(answer.substr(value, length_end - value)));
  FUZZ_CHECK(head.method == "HEAD" ? body.empty() : body.size() == length);
  const bool closes = answer.find("\r\nConnection: close\r\n") != npos;
  FUZZ_CHECK(closes == (!head.keep_alive && head.version == 11));

  const bool get = head.method == "GET";
  if (head.method == "OPTIONS" && head.target == "*") {
    FUZZ_CHECK(status == 200 && length == 0);
  } else if (get && head.path == "/server_info") {
    FUZZ_CHECK(status == 200);
  } else if (get && head.path == "/server_info/") {
    FUZZ_CHECK(status == 301);
    FUZZ_CHECK(HeaderValueEnd(answer, "Location", value) != npos);
  } else {
    FUZZ_CHECK(status == 404 && length == 18);
  }
}

void CheckRefusal(std::string_view stream, std::size_t begin, std::size_t fed,
                  const tallyloom::server::Refusal& refusal, std::string_view answer) {
  FUZZ_CHECK(refusal.status == 400 || refusal.status == 431 || refusal.status == 501);
  FUZZ_CHECK(answer.substr(0, 13) == "HTTP/1.1 " + std::to_string(refusal.status) + " ");
  FUZZ_CHECK(answer.find("\r\nConnection: close\r\n\r\n") != npos);
  if (refusal.status == 431) {
    // Refused only once one byte past the limit has arrived with no end of header before it.
    FUZZ_CHECK(fed - begin > RequestReader::kHeaderLimit);
    const std::size_t header_end = stream.find(kEndOfHeader, begin);
    FUZZ_CHECK(header_end == npos || header_end + 4 - begin > RequestReader::kHeaderLimit);
  }
}

// Plays the session over stream: feeds at most what the reader allows, pieces chosen by
// splits (none: as much as allowed), answers each request, stops after a refusal or a close.
Served Serve(std::string_view stream, std::optional<Splits> splits) {
  Served served;
  std::vector<Answer>& answers = served.answers;
  RequestReader reader;
  tallyloom::server::ResponseBuffers buffers;
  std::string pending;
  std::size_t fed = 0;     // stream bytes handed to the reader's buffer
  std::size_t offset = 0;  // stream position of pending[0]
  for (;;) {
    reader.Begin();
    RequestReader::Event event;
    // Empty lines before a request line are skipped (RFC 9112 section 2.2).
    std::size_t begin = offset;
    while (stream.substr(begin, 2) == kCrlf) begin += 2;
    for (;;) {
      std::size_t used = 0;
      event = reader.Feed(pending, used);
      FUZZ_CHECK(used <= pending.size());
      pending.erase(0, used);
      offset += used;
      if (event != RequestReader::Event::kNeedMore) break;
      const std::size_t limit = reader.BufferLimit();
      // The session would stop reading without an answer: the reader must refuse first.
      FUZZ_CHECK(pending.size() < limit);
      if (fed == stream.size()) {
        served.waiting = !reader.Idle();  // the peer stopped mid-request: no answer
        return served;
      }
      std::size_t piece = std::min(limit - pending.size(), stream.size() - fed);
      if (splits) piece = std::min(piece, splits->Next());
      pending.append(stream.substr(fed, piece));
      fed += piece;
    }
    Answer answer;
    if (event == RequestReader::Event::kRefused) {
      answer.begin = begin;
      buffers.out.clear();
      tallyloom::server::AppendRefusal(buffers.out, reader.refusal());
      CheckRefusal(stream, answer.begin, fed, reader.refusal(), buffers.out);
      answer.bytes = buffers.out;
      answer.refusal = true;
      answers.push_back(std::move(answer));
      return served;  // nothing is answered after an error answer
    }
    const RequestHead& head = reader.head();
    answer.begin = begin;
    answer.end = offset;
    CheckRequest(stream, answer.begin, answer.end, head);
    // The failure report's dump of the head (skipped for padded heads: it is linear and has
    // nothing that depends on size).
    if (head.raw.size() <= 65536) {
      const std::string dump =
          tallyloom::server::DumpRequestHead({head.raw, !head.keep_alive, head.chunked});
      FUZZ_CHECK(dump.size() >= 4 && dump.substr(dump.size() - 4) == kEndOfHeader);
      for (std::size_t i = 0; i < dump.size(); ++i) {
        if (dump[i] == '\r') FUZZ_CHECK(i + 1 < dump.size() && dump[i + 1] == '\n');
        if (dump[i] == '\n') FUZZ_CHECK(i > 0 && dump[i - 1] == '\r');
      }
    }
    answer.bytes = tallyloom::fuzz::RouteWhole(head, buffers);
    CheckRoutedAnswer(head, answer.bytes);
    answers.push_back(std::move(answer));
    if (!head.keep_alive) return served;
  }
}

void Print(const char* title, const Served& served) {
  std::fprintf(stderr, "%s: %zu answers%s\n", title, served.answers.size(),
               served.waiting ? ", then waiting" : "");
  for (const Answer& a : served.answers) {
    const std::size_t line_end = a.bytes.find('\r');
    // A refusal's reason is its body, behind the blank line.
    const std::size_t body = a.refusal ? a.bytes.find("\r\n\r\n") + 4 : a.bytes.size();
    std::fprintf(stderr, "  [%zu, %zu) %.*s %s\n", a.begin, a.end, static_cast<int>(line_end),
                 a.bytes.c_str(), a.bytes.c_str() + body);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<tallyloom::fuzz::ReaderInput> input = tallyloom::fuzz::ParseReaderInput(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!input) return 0;
  const Served whole = Serve(input->stream, std::nullopt);
  const Served split = Serve(input->stream, Splits(input->seed, input->padded));
  // How the bytes arrive never changes what the peer gets: which requests are answered and how,
  // which refusal ends the connection and why, or that the reader still waits.
  if (whole != split) {
    Print("fed whole", whole);
    Print("fed split", split);
  }
  FUZZ_CHECK(whole == split);
  for (std::size_t i = 1; i < whole.answers.size(); ++i) {
    FUZZ_CHECK(whole.answers[i].begin >= whole.answers[i - 1].end);
  }
  return 0;
}
