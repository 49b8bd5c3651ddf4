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

RequestReader::HeaderScan RequestReader::ScanHeaderLineEnds(std::string_view pending) {
  // Each header byte is looked at once, however small the pieces it arrives in.
  std::size_t from = lf_scanned_ > header_bytes_ ? lf_scanned_ - header_bytes_ : 0;
  lf_scanned_ = header_bytes_ + pending.size();
  // The byte `back` places before pending[i], reaching into the bytes already consumed.
  const auto before = [&](std::size_t i, std::size_t back) -> char {
    if (i >= back) return pending[i - back];
    const std::size_t into_raw = back - i;
    return into_raw <= received_.size() ? received_[received_.size() - into_raw] : '\0';
  };
  for (std::size_t i = pending.find('\n', from); i != std::string_view::npos;
       i = pending.find('\n', i + 1)) {
    if (before(i, 1) != '\r') return HeaderScan::kBareLineFeed;
    if (before(i, 2) == '\n' && before(i, 3) == '\r') return HeaderScan::kSectionEnded;
  }
  return HeaderScan::kOpen;
}

RequestReader::Event RequestReader::RefuseParseError(const boost::beast::error_code& ec,
                                                     std::string_view rest) {
  const std::size_t pending = rest.size();
  if (parser_->refusal()) return Refuse(*parser_->refusal());
  switch (static_cast<http::error>(ec.value())) {
    case http::error::header_limit: {
      // Also returned for one folded field over 4 KiB, which is not an oversized header:
      // only the header section counts, not pipelined bytes behind it.
      const std::size_t end = rest.find("\r\n\r\n");
      const std::size_t section =
          header_bytes_ + (end == std::string_view::npos ? pending : end + 4);
      if (section > kHeaderLimit) return Refuse(431);
      return Refuse(400, "header field too long");
    }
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
    case http::error::bad_obs_fold: {
      // The same request gets the same reason however it was split (see ScanHeaderLineEnds).
      const std::string_view head = rest.substr(0, rest.find("\r\n\r\n"));
      bool bare = false;
      for (std::size_t lf = head.find('\n'); lf != std::string_view::npos && !bare;
           lf = head.find('\n', lf + 1)) {
        bare = lf == 0 || head[lf - 1] != '\r';
      }
      return Refuse(400, bare ? kBadLineEnding : "malformed header field");
    }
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
  boost::beast::error_code ec = http::error::need_more;
  if (!rest.empty()) used = parser_->put(boost::asio::const_buffer(rest.data(), rest.size()), ec);
  received_.append(rest.data(), used);
  header_bytes_ += used;
  const std::string_view pending = rest.substr(used);
  if (ec == http::error::need_more) {
    if (header_bytes_ + pending.size() > kHeaderLimit) return Refuse(431);
    // Beast waits for CR LF CR LF before it parses a line, so a request with bare line feeds
    // would wait for ever when it arrives in pieces; whole, it is refused. And a request line
    // whose version is cut short ("GET / h") leaves Beast waiting for the version's eight bytes
    // after the header section has ended: nothing more can come.
    switch (ScanHeaderLineEnds(pending)) {
      case HeaderScan::kBareLineFeed:
        return Refuse(400, kBadLineEnding);
      case HeaderScan::kSectionEnded:
        return Refuse(400, VersionProblem(pending));
      case HeaderScan::kOpen:
        break;
    }
    return Event::kNeedMore;
  }
  if (ec) return RefuseParseError(ec, pending);
  if (parser_->is_header_done()) return HeaderRead();
  return std::nullopt;
}

std::optional<RequestReader::Event> RequestReader::HeaderRead() {
  if (header_bytes_ > kHeaderLimit) return Refuse(431);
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
