// RequestReader: reads HTTP/1.x requests from bytes fed in any pieces, keeping only what the
// service needs, and names the HTTP layer's own answer for a request it can't read.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/chunk_lines.h"
#include "server/http/target.h"

namespace tallyloom::server {

// What the rest of the service sees of a request. Field values other than the few below are
// never stored, so a field of any size up to the header limit is read.
struct RequestHead {
  std::string method;  // as received, case kept
  std::string target;  // as received
  int version = 11;    // 10 or 11
  TargetParts parts;   // views into target
  std::string path;    // parts.raw_path percent-decoded
  bool keep_alive = true;
  bool chunked = false;
  std::string raw;  // request line and fields exactly as received, blank line included
};

// The HTTP layer's own answer to a request it refuses: 400, 431 or 501.
struct Refusal {
  int status = 400;
  std::string_view reason;  // for 400 only, may be empty
};

class RequestReader;

// Beast's request parser with every callback kept to what RequestReader needs: nothing is
// stored in a field container (its 16-bit offsets would end the process on a 64 KiB value) and
// bodies are dropped piece by piece.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(RequestReader& reader);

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

  RequestReader& reader_;
};

class RequestReader {
 public:
  // The whole header section, request line included: this many bytes are read, one more is
  // refused with 431.
  static constexpr std::size_t kHeaderLimit = 1048576 + 4096;
  // Outside the header, only an unfinished chunk-size line or trailer waits in the buffer;
  // without a bound an endless chunk extension would grow memory without end.
  static constexpr std::size_t kBodyLineLimit = 64 * 1024;

  enum class Event {
    kNeedMore,  // feed more bytes (at most Room() more than are pending)
    kRequest,   // a whole request, body skipped, is in head()
    kRefused,   // answer refusal() and close the connection
  };

  RequestReader() = default;
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Starts a new message. Call once before the first Feed and after each kRequest.
  void Begin();

  // Reads from input, the bytes not yet consumed (the caller keeps unconsumed bytes and feeds
  // them again, followed by new ones). consumed says how many bytes the caller may drop. After
  // kRequest, the bytes after `consumed` belong to the next request.
  Event Feed(std::string_view input, std::size_t& consumed);

  // How many bytes may be pending in the caller's buffer before feeding again; reading more
  // than this could only end in a refusal.
  std::size_t BufferLimit() const;

  // True once per request whose header asked "Expect: 100-continue" (HTTP/1.1) and whose body
  // has not arrived: the peer may wait for an interim "100 Continue" before sending it.
  bool TakeContinueRequest();

  // True when no byte of the current message has been seen: the connection is idle.
  bool Idle() const;

  const RequestHead& head() const { return head_; }
  const Refusal& refusal() const { return refusal_; }

  // Frees the head's buffers larger than bound, all but the target when keep_target is set
  // (an answer may still refer to it). Call between requests only.
  void ReleaseLarger(std::size_t bound, bool keep_target = false);

 private:
  friend class RequestParser;

  Event Refuse(int status, std::string_view reason = {});
  // rest: the input the parser did not consume.
  Event RefuseParseError(const boost::beast::error_code& ec, std::string_view rest);
  static std::string_view VersionProblem(std::string_view rest);
  enum class HeaderScan { kOpen, kBareLineFeed, kSectionEnded };
  // Looks at the header bytes not looked at yet for a bare LF, or for the blank line that ends
  // the header section.
  HeaderScan ScanHeaderLineEnds(std::string_view pending);

  std::optional<RequestParser> parser_;  // one per message: a parser can't be reused
  RequestHead head_;
  Refusal refusal_;
  std::size_t header_bytes_ = 0;  // header bytes consumed so far in this message
  std::size_t lf_scanned_ = 0;    // header bytes already looked at for line ends
  bool started_ = false;          // some byte of this message (not a leading CR LF) was read
  // Field facts collected by the parser for the checks made once the header is complete.
  int host_fields_ = 0;
  bool host_valid_ = true;
  bool connection_close_ = false;
  bool connection_keep_alive_ = false;
  int transfer_encoding_fields_ = 0;
  bool transfer_encoding_is_chunked_ = false;
  bool expects_continue_ = false;
  std::optional<Refusal> pending_refusal_;
  // Where the parser stands in a chunked body: inside a chunk's data while bytes of it are left.
  std::uint64_t chunk_data_left_ = 0;
  bool seen_chunk_data_ = false;
  ChunkLineWatch chunk_lines_;
};

}  // namespace tallyloom::server
