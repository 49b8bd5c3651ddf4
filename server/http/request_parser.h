// RequestParser: Beast's request parser, keeping of each request only the facts that the request
// reader needs to frame it and to refuse it, and nothing of its fields.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tallyloom::server {

// The HTTP layer's own answer to a request it refuses: 400, 431 or 501.
struct Refusal {
  int status = 400;
  std::string_view reason;  // for 400 only, may be empty
};

// Nothing is stored in a field container (its 16-bit offsets would end the process on a 64 KiB
// value) and bodies are dropped piece by piece. One parser per message: Beast's can't be reused.
// It parses one step per put(): the header, then in a chunked body one chunk line or one piece
// of chunk data.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // The header section's own limit, request line included: the parser leaves counting it to
  // its caller and only stays out of its way.
  explicit RequestParser(std::size_t section_limit);

  // What the request line said, once it has been parsed. The target is found by its place in the
  // bytes of the put() that read the request line, which begin with the method.
  std::size_t target_offset() const { return target_offset_; }
  std::size_t target_size() const { return target_size_; }
  int http_version() const { return version_; }  // 10 or 11
  // The path holds a percent escape: it has been checked, and is still to be decoded.
  bool path_escaped() const { return path_escaped_; }

  // The request's own refusal, found in the request line or once the header was complete; the
  // put() that found it failed with bad_target or bad_value.
  const std::optional<Refusal>& refusal() const { return refusal_; }

  // Once the header is complete (and not refused):
  // whether the connection stays open after this request ("close" wins over "keep-alive");
  bool persistent() const { return persistent_; }
  // whether the peer asked for "100 Continue" before sending the body.
  bool expects_continue() const { return expects_continue_; }

  // In a chunked body: the bytes of the current chunk's data still to come, and whether any chunk
  // had data (its data is followed by CR LF before the next chunk line).
  std::uint64_t chunk_data_left() const { return chunk_data_left_; }
  bool seen_chunk_data() const { return seen_chunk_data_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;
  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t size, string_view, error_code&) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code&) override;
  void on_finish_impl(error_code&) override {}

  // The header section's refusal, if any, from the field facts below.
  std::optional<Refusal> HeaderRefusal() const;

  std::size_t target_offset_ = 0;
  std::size_t target_size_ = 0;
  int version_ = 11;
  bool path_escaped_ = false;
  std::optional<Refusal> refusal_;
  // Field facts, for the checks made once the header is complete.
  int host_fields_ = 0;
  bool host_valid_ = true;
  bool connection_close_ = false;
  bool connection_keep_alive_ = false;
  int transfer_encoding_fields_ = 0;
  bool transfer_encoding_is_chunked_ = false;
  bool expects_continue_ = false;
  bool persistent_ = true;
  std::uint64_t chunk_data_left_ = 0;
  bool seen_chunk_data_ = false;
};

}  // namespace tallyloom::server
