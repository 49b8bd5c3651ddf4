// Reading requests: Beast's parser for the syntax, our own checks for framing and limits.
#include "server/http/request_reader.h"

#include <boost/beast/http/error.hpp>

#include "server/http/connection/connection_memory.h"
#include "support/ascii.h"

namespace tallyloom::server {
namespace http = boost::beast::http;

namespace {

constexpr std::string_view kBadLineEnding = "malformed line ending";
constexpr std::string_view kObsFold = "obsolete line folding";
constexpr std::string_view kMalformedChunkedBody = "malformed chunked body";

// How much of a line whose end has not come the parser is handed. Beast reads an unfinished line
// again from its start at each put, unless it was left four bytes of it or more: then it only
// looks for the end of the header section, and reads no line until that has come. Three bytes
// keep it reading each line as soon as its end is in, whatever the pieces, and still refuse at
// once a line that can't begin so (a TLS handshake, say).
constexpr std::size_t kUnfinishedLineBytes = 3;
// The first four bytes of a request are read as soon as they are in, however they came: what
// can't begin a request line is refused then, without waiting for the line's end.
constexpr std::size_t kRequestStartBytes = 4;

// A line of the head that begins with a blank continues the field before it (obs-fold).
bool HasObsFold(std::string_view head) {
  for (std::size_t i = head.find("\r\n"); i != std::string_view::npos;
       i = head.find("\r\n", i + 2)) {
    if (i + 2 < head.size() && (head[i + 2] == ' ' || head[i + 2] == '\t')) return true;
  }
  return false;
}

}  // namespace

// Beast says bad_version for a version it doesn't support and for a request line that is not
// one: tell the two apart for the peer.
std::string_view RequestReader::VersionProblem(std::string_view rest) {
  const std::size_t lf = rest.find('\n');
  std::string_view line = rest.substr(0, lf);
  if (lf != std::string_view::npos) {
    if (line.empty() || line.back() != '\r') return kBadLineEnding;
    line.remove_suffix(1);
  }
  const std::size_t space = line.rfind(' ');
  const std::string_view version = space == std::string_view::npos ? line : line.substr(space + 1);
  const bool well_formed = version.size() == 8 && version.substr(0, 5) == "HTTP/" &&
                           IsDigit(version[5]) && version[6] == '.' && IsDigit(version[7]);
  return well_formed ? "unsupported protocol version" : "malformed request line";
}

void RequestReader::Begin(KeptHead kept) {
  parser_.emplace(kHeaderLimit);
  head_ = RequestHead{};
  kept_ = kept;
  received_.clear();
  header_bytes_ = 0;
  lf_scanned_ = 0;
  field_line_start_ = 0;
  line_end_unfollowed_ = false;
  request_line_ended_ = false;
  started_ = false;
  continue_taken_ = false;
  chunk_lines_.Restart(false);
}

RequestReader::Event RequestReader::Refuse(int status, std::string_view reason) {
  return Refuse(Refusal{status, reason});
}

RequestReader::Event RequestReader::Refuse(const Refusal& refusal) {
  refusal_ = refusal;
  return Event::kRefused;
}

RequestReader::HeaderLines RequestReader::ScanHeaderLines(std::string_view pending) {
  // Each header byte is looked at once, however small the pieces it arrives in.
  const std::size_t from = lf_scanned_ - header_bytes_;
  lf_scanned_ = header_bytes_ + pending.size();
  if (line_end_unfollowed_) NoteLineStart(pending, from);
  // The byte `back` places before pending[i], reaching into the bytes already consumed.
  const auto before = [&](std::size_t i, std::size_t back) -> char {
    if (i >= back) return pending[i - back];
    const std::size_t into_raw = back - i;
    return into_raw <= received_.size() ? received_[received_.size() - into_raw] : '\0';
  };
  for (std::size_t i = pending.find('\n', from); i != std::string_view::npos;
       i = pending.find('\n', i + 1)) {
    if (before(i, 1) != '\r') return {HeaderLines::End::kBareLineFeed, i};
    if (before(i, 2) == '\n' && before(i, 3) == '\r') {
      return {HeaderLines::End::kSectionEnded, i + 1};
    }
    request_line_ended_ = true;
    NoteLineStart(pending, i + 1);
  }
  return {};
}

void RequestReader::NoteLineStart(std::string_view pending, std::size_t start) {
  line_end_unfollowed_ = start == pending.size();
  // A blank there would continue the line before (obs-fold), whose field is not complete then.
  if (!line_end_unfollowed_ && !IsBlank(pending[start])) field_line_start_ = header_bytes_ + start;
}

std::size_t RequestReader::BytesToParse(const HeaderLines& lines, std::size_t pending,
                                        bool past_limit) const {
  switch (lines.end) {
    case HeaderLines::End::kBareLineFeed:
      // The request line is read with its LF, as its last byte; a field line up to it, so that
      // a fault before it names the refusal.
      return request_line_ended_ ? lines.at : lines.at + 1;
    case HeaderLines::End::kSectionEnded:
      return lines.at;
    case HeaderLines::End::kOpen:
      break;
  }
  // At the limit the bytes are all there will be: the parser reads them all.
  if (past_limit) return pending;
  const std::size_t start =
      field_line_start_ > header_bytes_ ? field_line_start_ - header_bytes_ : 0;
  return std::min(pending, start + kUnfinishedLineBytes);
}

RequestReader::Event RequestReader::HeaderWaits(const HeaderLines& lines, std::string_view pending,
                                                bool past_limit) {
  // Handed the whole request line and the start of the next, Beast still waits only when the
  // version is cut short ("GET / h"): it wants the version's eight bytes, reaching past the
  // line's end. Nothing more can complete the line.
  if (header_bytes_ == 0 && field_line_start_ > 0) return Refuse(400, VersionProblem(pending));
  if (lines.end == HeaderLines::End::kBareLineFeed) return Refuse(400, kBadLineEnding);
  return past_limit ? Refuse(431) : Event::kNeedMore;
}

std::optional<RequestReader::Event> RequestReader::CheckRequestStart(std::string_view pending) {
  RequestParser start(kHeaderLimit);
  boost::beast::error_code ec;
  start.put(boost::asio::const_buffer(pending.data(), kRequestStartBytes), ec);
  if (!ec || ec == http::error::need_more) return std::nullopt;
  return RefuseParseError(ec, pending.substr(0, kRequestStartBytes));
}

RequestReader::Event RequestReader::RefuseParseError(const boost::beast::error_code& ec,
                                                     std::string_view rest) {
  if (parser_->refusal()) return Refuse(*parser_->refusal());
  switch (static_cast<http::error>(ec.value())) {
    case http::error::header_limit:
      // Only for one folded field over 4 KiB: the parser is never handed a byte past the header
      // section's own limit.
      return Refuse(400, "header field too long");
    case http::error::bad_method:
      return Refuse(400, "malformed method");
    case http::error::bad_target:
      return Refuse(400, "malformed request target");
    case http::error::bad_version:
      return Refuse(400, VersionProblem(rest));
    case http::error::bad_line_ending:
      return Refuse(400, kBadLineEnding);
    case http::error::bad_field:
    case http::error::bad_value:
    case http::error::bad_obs_fold:
      // A bare LF is never handed to the parser in a field line: the fault is before it.
      return Refuse(400, "malformed header field");
    case http::error::bad_content_length:
    case http::error::multiple_content_length:
      return Refuse(400, "invalid Content-Length");
    case http::error::bad_transfer_encoding:
      return Refuse(400, "conflicting Transfer-Encoding");
    case http::error::bad_chunk:
    case http::error::bad_chunk_extension:
      return Refuse(400, kMalformedChunkedBody);
    default:
      return Refuse(400, "malformed request");
  }
}

RequestReader::Event RequestReader::Feed(std::string_view input, std::size_t& consumed) {
  consumed = 0;
  if (!started_) {
    // Empty lines before a request line are ignored, as RFC 9112 asks of servers (some
    // clients send a CR LF after a body).
    while (input.substr(consumed, 2) == "\r\n") consumed += 2;
    if (consumed == input.size() || input.substr(consumed) == "\r") return Event::kNeedMore;
    started_ = true;
  }
  for (;;) {
    const std::string_view rest = input.substr(consumed);
    std::size_t used = 0;
    const std::optional<Event> event =
        parser_->is_header_done() ? ReadBody(rest, used) : ReadHeader(rest, used);
    consumed += used;
    if (event) return *event;
    if (parser_->is_done()) return RequestRead();
    if (used == 0) return Event::kNeedMore;
  }
}

std::optional<RequestReader::Event> RequestReader::ReadHeader(std::string_view rest,
                                                              std::size_t& used) {
  // Nothing past the limit can belong to the header section.
  const std::string_view within = rest.substr(0, kHeaderLimit - header_bytes_);
  if (lf_scanned_ == 0 && ReadWholeHeader(within, used)) return HeaderRead();
  // The parser is handed each line once its end is in (BytesToParse), so that it reads the header
  // in byte order and the first fault names the refusal, however the bytes arrive.
  const bool past_limit = rest.size() > within.size();
  const bool start_arrives =
      lf_scanned_ < kRequestStartBytes && within.size() >= kRequestStartBytes;
  const HeaderLines lines = ScanHeaderLines(within);
  const std::string_view parsed = within.substr(0, BytesToParse(lines, within.size(), past_limit));
  if (start_arrives && parsed.size() < kRequestStartBytes) {
    if (const std::optional<Event> refused = CheckRequestStart(within)) return refused;
  }
  boost::beast::error_code ec = http::error::need_more;
  if (!parsed.empty()) {
    used = parser_->put(boost::asio::const_buffer(parsed.data(), parsed.size()), ec);
  }
  received_.append(parsed.data(), used);
  header_bytes_ += used;
  if (ec && ec != http::error::need_more) return RefuseParseError(ec, parsed.substr(used));
  if (parser_->is_header_done()) return HeaderRead();
  return HeaderWaits(lines, within.substr(used), past_limit);
}

bool RequestReader::ReadWholeHeader(std::string_view pending, std::size_t& used) {
  if (pending.empty()) return false;
  boost::beast::error_code ec;
  const std::size_t n = parser_->put(boost::asio::const_buffer(pending.data(), pending.size()), ec);
  if (!ec && parser_->is_header_done()) {
    used = n;
    received_.assign(pending.data(), n);
    header_bytes_ = n;
    return true;
  }
  // A fault, or a section not all there: a parser that has read more than whole lines may
  // name a later fault, or stop reading until the section's end, so a new one reads again.
  parser_.emplace(kHeaderLimit);
  return false;
}

std::optional<RequestReader::Event> RequestReader::HeaderRead() {
  // RFC 9112 5.2 lets a server join folded lines or refuse them. Joined, a folded
  // Transfer-Encoding or Content-Length frames the body where a proxy in front of us may not,
  // so folding is refused.
  if (HasObsFold(received_)) return Refuse(400, kObsFold);
  const RequestParser& parser = *parser_;
  if (kept_ == KeptHead::kRequestLine) {
    received_.resize(parser.target_offset() + parser.target_size());
    // A long field is what made the copy large: the request line alone stays.
    if (received_.capacity() - received_.size() > kKeptHeadBytes) received_.shrink_to_fit();
  } else {
    head_.raw = received_;
  }
  const std::string_view line = received_;
  head_.method = line.substr(0, line.find(' '));
  head_.target = line.substr(parser.target_offset(), parser.target_size());
  // The same bytes it was read from when the target was checked: it splits the same way.
  SplitTarget(head_.target, head_.parts);
  if (!parser.path_escaped()) head_.path = head_.parts.raw_path;
  head_.version = parser.http_version();
  head_.keep_alive = parser.persistent();
  head_.chunked = parser.chunked();
  return std::nullopt;
}

std::optional<RequestReader::Event> RequestReader::ReadBody(std::string_view rest,
                                                            std::size_t& used) {
  if (rest.empty()) return Event::kNeedMore;
  RequestParser& parser = *parser_;
  if (parser.chunked() && parser.chunk_data_left() == 0) {
    // Between chunks: the parser gets the next line only once it is complete and sound.
    switch (chunk_lines_.Look(rest)) {
      case ChunkLineWatch::Verdict::kMalformed:
        return Refuse(400, kMalformedChunkedBody);
      case ChunkLineWatch::Verdict::kWaiting:
        return WaitForBody(rest.size());
      case ChunkLineWatch::Verdict::kReady:
        break;
    }
  }
  boost::beast::error_code ec;
  used = parser.put(boost::asio::const_buffer(rest.data(), rest.size()), ec);
  if (used > 0) chunk_lines_.Restart(parser.seen_chunk_data());
  if (ec == http::error::need_more) return WaitForBody(rest.size() - used);
  if (ec) return RefuseParseError(ec, rest.substr(used));
  return std::nullopt;
}

RequestReader::Event RequestReader::WaitForBody(std::size_t pending) {
  if (pending >= kBodyLineLimit) return Refuse(400, "chunk line too long");
  return Event::kNeedMore;
}

std::size_t RequestReader::BufferLimit() const {
  if (!parser_ || !parser_->is_header_done()) {
    // One byte past the limit is what proves a header too large.
    return kHeaderLimit + 1 - std::min(header_bytes_, kHeaderLimit);
  }
  return kBodyLineLimit;
}

bool RequestReader::TakeContinueRequest() {
  // RFC 9110 10.1.1: a server must answer at once or send 100 (Continue). The answer here
  // always waits for the body, so that the next request is read where it really begins.
  if (continue_taken_ || !parser_ || !parser_->is_header_done() || parser_->is_done() ||
      !parser_->expects_continue() || head_.version < 11) {
    return false;
  }
  continue_taken_ = true;
  return true;
}

bool RequestReader::Idle() const { return !started_; }

bool RequestReader::HeadRead() const { return parser_ && parser_->is_header_done(); }

RequestReader::Event RequestReader::RequestRead() {
  if (parser_->path_escaped()) {
    PercentDecodePath(head_.parts.raw_path, decoded_path_);  // checked by the parser
    head_.path = decoded_path_;
  }
  return Event::kRequest;
}

namespace {

bool FreeIfLarger(std::string& buffer, std::size_t bound) {
  if (buffer.capacity() <= bound) return false;
  std::string().swap(buffer);
  return true;
}

}  // namespace

bool RequestReader::KeepsMoreThan(std::size_t bound) const {
  return received_.capacity() > bound || decoded_path_.capacity() > bound;
}

void RequestReader::ReleaseLarger(std::size_t bound, bool keep_target) {
  const bool escaped = parser_ && parser_->path_escaped();
  if (!keep_target && FreeIfLarger(received_, bound)) {
    head_.method = head_.target = head_.raw = {};
    head_.parts = TargetParts{};
    if (!escaped) head_.path = {};
  }
  if (FreeIfLarger(decoded_path_, bound) && escaped) head_.path = {};
}

}  // namespace tallyloom::server
