// What the parser keeps of a request, and the refusals it finds in the request line and header.
#include "server/http/request_parser.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "server/http/target.h"
#include "support/ascii.h"

namespace tallyloom::server {
namespace http = boost::beast::http;

RequestParser::RequestParser(std::size_t section_limit) {
  // Beast checks the request line and the fields each on their own against its limit.
  header_limit(static_cast<std::uint32_t>(section_limit + 1));
  body_limit(boost::none);  // bodies are dropped as they arrive, so size costs no memory
  // One step per call: right after the header, so that the head's bytes can be kept, and in a
  // chunked body after each chunk line, so that every line is looked at before it is read.
  eager(false);
}

void RequestParser::on_request_impl(http::verb, string_view method, string_view target, int version,
                                    error_code& ec) {
  target_offset_ = static_cast<std::size_t>(target.data() - method.data());
  target_size_ = target.size();
  version_ = version;
  TargetParts parts;
  bool readable = SplitTarget(std::string_view(target.data(), target.size()), parts);
  // Checked now, decoded once the request is whole: a body that is slow to come then waits with
  // one copy of the path only.
  path_escaped_ = parts.raw_path.find('%') != std::string_view::npos;
  if (readable && path_escaped_) readable = IsPercentDecodable(parts.raw_path);
  if (!readable) {
    refusal_ = Refusal{400, "malformed request target"};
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
    ++host_fields_;
    host_valid_ = host_valid_ && IsValidHost(value);
  } else if (name == http::field::connection || name == http::field::proxy_connection) {
    ForEachListElement(value, [this](std::string_view token) {
      if (boost::beast::iequals(token, "close")) connection_close_ = true;
      if (boost::beast::iequals(token, "keep-alive")) connection_keep_alive_ = true;
    });
  } else if (name == http::field::transfer_encoding) {
    ++transfer_encoding_fields_;
    transfer_encoding_is_chunked_ = boost::beast::iequals(value, "chunked");
  } else if (name == http::field::expect) {
    expects_continue_ = boost::beast::iequals(value, "100-continue");
  }
}

std::optional<Refusal> RequestParser::HeaderRefusal() const {
  const bool http11 = version_ >= 11;
  if (http11 && host_fields_ == 0) return Refusal{400, "missing required Host header"};
  if (host_fields_ > 1) return Refusal{400, "too many Host headers"};
  if (!host_valid_) return Refusal{400, "malformed Host header"};
  if (transfer_encoding_fields_ == 0) return std::nullopt;
  // Beast only notices "chunked" as the last coding and reads any other coding as "no body",
  // which would let a body pass for the next request. We support exactly one field whose value
  // is "chunked"; an HTTP/1.0 peer can't send chunked at all, so its framing is broken.
  if (transfer_encoding_fields_ != 1 || !transfer_encoding_is_chunked_) return Refusal{501, {}};
  if (!http11) return Refusal{400, "chunked request on HTTP/1.0"};
  return std::nullopt;
}

void RequestParser::on_header_impl(error_code& ec) {
  refusal_ = HeaderRefusal();
  if (refusal_) {
    ec = http::error::bad_value;
    return;
  }
  // "close" wins over "keep-alive" (RFC 9112 9.3), on HTTP/1.0 as on HTTP/1.1.
  persistent_ = !connection_close_ && (version_ >= 11 || connection_keep_alive_);
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, string_view, error_code&) {
  chunk_data_left_ = size;
  if (size != 0) seen_chunk_data_ = true;
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t remain, string_view body, error_code&) {
  chunk_data_left_ = remain - body.size();
  return body.size();
}

}  // namespace tallyloom::server
