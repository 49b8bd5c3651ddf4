// Reading requests: Beast's parser for the syntax, our own checks for framing and limits.
#include "server/http/request_reader.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <limits>

#include "support/ascii.h"

namespace tallyloom::server {
namespace http = boost::beast::http;

RequestParser::RequestParser(RequestReader& reader) : reader_(reader) {
  // Our own count covers the whole header section; Beast's limit only has to stay out of its
  // way, and it checks the request line and the fields each on their own.
  header_limit(static_cast<std::uint32_t>(RequestReader::kHeaderLimit + 1));
  body_limit(boost::none);  // bodies are dropped as they arrive, so size costs no memory
  // One step per call: right after the header, so that the head's bytes can be kept, and in a
  // chunked body after each chunk line, so that every line is looked at before it is read.
  eager(false);
}

void RequestParser::on_request_impl(http::verb, string_view method, string_view target, int version,
                                    error_code& ec) {
  RequestReader& r = reader_;
  // The request line begins the header section, which the reader copies once it is consumed:
  // the target is found there again by its place.
  r.target_offset_ = static_cast<std::size_t>(target.data() - method.data());
  r.target_size_ = target.size();
  r.head_.version = version;
  TargetParts parts;
  const std::string_view whole(target.data(), target.size());
  bool readable = SplitTarget(whole, parts);
  // Checked now, decoded once the request is whole: a body that is slow to come then waits with
  // one copy of the path only.
  r.path_escaped_ = parts.raw_path.find('%') != std::string_view::npos;
  if (readable && r.path_escaped_) readable = IsPercentDecodable(parts.raw_path);
  if (!readable) {
    r.pending_refusal_ = Refusal{400, "malformed request target"};
    ec = http::error::bad_target;
  }
}

namespace {

// Calls each(token) for the elements of a comma-separated list, blanks around them dropped.
template <typename Each>
void ForEachListElement(std::string_view list, Each each) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view element = TrimBlanks(list.substr(0, comma));
    if (!element.empty()) each(element);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

void RequestParser::on_field_impl(http::field name, string_view, string_view value, error_code&) {
  if (is_header_done()) return;  // a trailer field never changes how the request is read
  if (name == http::field::host) {
    ++reader_.host_fields_;
    reader_.host_valid_ = reader_.host_valid_ && IsValidHost(value);
  } else if (name == http::field::connection || name == http::field::proxy_connection) {
    ForEachListElement(value, [this](std::string_view token) {
      if (boost::beast::iequals(token, "close")) reader_.connection_close_ = true;
      if (boost::beast::iequals(token, "keep-alive")) reader_.connection_keep_alive_ = true;
    });
  } else if (name == http::field::transfer_encoding) {
    ++reader_.transfer_encoding_fields_;
    reader_.transfer_encoding_is_chunked_ = boost::beast::iequals(value, "chunked");
  } else if (name == http::field::expect) {
    reader_.expects_continue_ = boost::beast::iequals(value, "100-continue");
  }
}

void RequestParser::on_header_impl(error_code& ec) {
  RequestReader& r = reader_;
  const bool http11 = r.head_.version >= 11;
  if (http11 && r.host_fields_ == 0) {
    r.pending_refusal_ = Refusal{400, "missing required Host header"};
  } else if (r.host_fields_ > 1) {
    r.pending_refusal_ = Refusal{400, "too many Host headers"};
  } else if (!r.host_valid_) {
    r.pending_refusal_ = Refusal{400, "malformed Host header"};
  } else if (r.transfer_encoding_fields_ > 0) {
    // Beast only notices "chunked" as the last coding and reads any other coding as "no body",
    // which would let a body pass for the next request. We support exactly one field whose
    // value is "chunked"; an HTTP/1.0 peer can't send chunked at all, so its framing is broken.
    if (r.transfer_encoding_fields_ != 1 || !r.transfer_encoding_is_chunked_) {
      r.pending_refusal_ = Refusal{501, {}};
    } else if (!http11) {
      r.pending_refusal_ = Refusal{400, "chunked request on HTTP/1.0"};
    }
  }
  if (r.pending_refusal_) {
    ec = http::error::bad_value;
    return;
  }
  // "close" wins over "keep-alive" (RFC 9112 9.3), on HTTP/1.0 as on HTTP/1.1.
  r.head_.keep_alive = !r.connection_close_ && (http11 || r.connection_keep_alive_);
  r.head_.chunked = chunked();
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, string_view, error_code&) {
  reader_.chunk_data_left_ = size;
  if (size != 0) reader_.seen_chunk_data_ = true;
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t remain, string_view body, error_code&) {
  reader_.chunk_data_left_ = remain - body.size();
  return body.size();
}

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
  parser_.emplace(*this);
  head_ = RequestHead{};
  kept_ = kept;
  received_.clear();
  header_bytes_ = 0;
  lf_scanned_ = 0;
  started_ = false;
  host_fields_ = 0;
  host_valid_ = true;
  connection_close_ = false;
  connection_keep_alive_ = false;
  transfer_encoding_fields_ = 0;
  transfer_encoding_is_chunked_ = false;
  expects_continue_ = false;
  pending_refusal_.reset();
  chunk_data_left_ = 0;
  seen_chunk_data_ = false;
  chunk_lines_.Restart(false);
}

RequestReader::Event RequestReader::Refuse(int status, std::string_view reason) {
  refusal_ = Refusal{status, reason};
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
  if (pending_refusal_) {
    refusal_ = *pending_refusal_;
    return Event::kRefused;
  }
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
  RequestParser& parser = *parser_;
  for (;;) {
    const std::string_view rest = input.substr(consumed);
    const bool in_header = !parser.is_header_done();
    boost::beast::error_code ec = http::error::need_more;
    std::size_t n = 0;
    bool parse = !rest.empty();
    if (parse && !in_header && parser.chunked() && chunk_data_left_ == 0) {
      // Between chunks: the parser gets the next line only once it is complete and sound.
      switch (chunk_lines_.Look(rest)) {
        case ChunkLineWatch::Verdict::kMalformed:
          return Refuse(400, kMalformedChunkedBody);
        case ChunkLineWatch::Verdict::kWaiting:
          parse = false;
          break;
        case ChunkLineWatch::Verdict::kReady:
          break;
      }
    }
    if (parse) n = parser.put(boost::asio::const_buffer(rest.data(), rest.size()), ec);
    if (n > 0 && !in_header) chunk_lines_.Restart(seen_chunk_data_);
    if (in_header) {
      received_.append(rest.data(), n);
      header_bytes_ += n;
    }
    consumed += n;
    const std::size_t pending = input.size() - consumed;
    if (ec == http::error::need_more) {
      if (!parser.is_header_done()) {
        if (header_bytes_ + pending > kHeaderLimit) return Refuse(431);
        // Beast waits for CR LF CR LF before it parses a line, so a request with bare line
        // feeds would wait for ever when it arrives in pieces; whole, it is refused. And a
        // request line whose version is cut short ("GET / h") leaves Beast waiting for the
        // version's eight bytes after the header section has ended: nothing more can come.
        switch (ScanHeaderLineEnds(input.substr(consumed))) {
          case HeaderScan::kBareLineFeed:
            return Refuse(400, kBadLineEnding);
          case HeaderScan::kSectionEnded:
            return Refuse(400, VersionProblem(input.substr(consumed)));
          case HeaderScan::kOpen:
            break;
        }
      } else if (pending >= kBodyLineLimit) {
        return Refuse(400, "chunk line too long");
      }
      return Event::kNeedMore;
    }
    if (ec) return RefuseParseError(ec, input.substr(consumed));
    if (in_header && parser.is_header_done()) {
      if (header_bytes_ > kHeaderLimit) return Refuse(431);
      // RFC 9112 5.2 lets a server join folded lines or refuse them. Joined, a folded
      // Transfer-Encoding or Content-Length frames the body where a proxy in front of us may
      // not, so folding is refused.
      if (HasObsFold(received_)) return Refuse(400, kObsFold);
      KeepHead();
    }
    if (parser.is_done()) return RequestRead();
    if (n == 0) return Event::kNeedMore;
  }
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
  if (!expects_continue_ || !parser_ || !parser_->is_header_done() || parser_->is_done() ||
      head_.version < 11) {
    return false;
  }
  expects_continue_ = false;
  return true;
}

bool RequestReader::Idle() const { return !started_; }

bool RequestReader::HeadRead() const { return parser_ && parser_->is_header_done(); }

void RequestReader::KeepHead() {
  if (kept_ == KeptHead::kRequestLine) {
    received_.resize(target_offset_ + target_size_);
    // A long field is what made the copy large: the request line alone stays.
    if (received_.capacity() - received_.size() > kKeptWhenIdle) received_.shrink_to_fit();
  } else {
    head_.raw = received_;
  }
  const std::string_view line = received_;
  head_.method = line.substr(0, line.find(' '));
  head_.target = line.substr(target_offset_, target_size_);
  // The same bytes it was read from when the target was checked: it splits the same way.
  SplitTarget(head_.target, head_.parts);
  if (!path_escaped_) head_.path = head_.parts.raw_path;
}

RequestReader::Event RequestReader::RequestRead() {
  if (path_escaped_) {
    PercentDecodePath(head_.parts.raw_path, decoded_path_);  // checked with the request line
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

void RequestReader::ReleaseLarger(std::size_t bound) {
  // The views into what is freed go with it; the facts about the request stay.
  if (FreeIfLarger(received_, bound)) {
    head_.method = head_.target = head_.raw = {};
    head_.parts = TargetParts{};
    if (!path_escaped_) head_.path = {};
  }
  if (FreeIfLarger(decoded_path_, bound) && path_escaped_) head_.path = {};
}

}  // namespace tallyloom::server
