// A strict reading of a connection's bytes by RFC 9112 (and RFC 9110 where it defines fields):
// where each request ends, whether the connection stays open after it, and which rule a request
// breaks when it must be refused. Written from the RFCs' grammar alone, as the other side of the
// request reader's differential fuzz target. Where the RFCs let a server either accept or
// refuse, it refuses (bare LF, bare CR, obs-fold, whitespace before the first field, CTLs in
// field values, Content-Length with Transfer-Encoding, Transfer-Encoding on HTTP/1.0, a
// Connection value that breaks its grammar, so persistence is never a guess); where
// they let it accept or repair, it accepts (empty lines before a request, repeated identical
// Content-Length values, empty list elements).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tallyloom::fuzz {

// The rules a refused request breaks, one bit each.
enum Rule : std::uint32_t {
  kRequestLine = 1u << 0,       // method, spaces, version or line end (RFC 9112 section 3)
  kTarget = 1u << 1,            // request-target grammar, or a form the method can't use
  kTargetChar = 1u << 19,       // a visible byte or obs-text that no form of target holds
  kVersion = 1u << 2,           // a major version other than 1 (RFC 9110 section 2.5)
  kFieldLine = 1u << 3,         // field-name ":" OWS field-value OWS (section 5)
  kFieldValue = 1u << 4,        // a byte that is no field-vchar, SP or HTAB
  kObsFold = 1u << 5,           // a line starting with SP or HTAB (section 5.2)
  kBareLineEnd = 1u << 6,       // LF without CR before it, CR without LF after it (section 2.2)
  kHostMissing = 1u << 7,       // HTTP/1.1 without Host (section 3.2)
  kHostRepeated = 1u << 8,      // more than one Host field line
  kHostValue = 1u << 9,         // a Host value that is no uri-host [ ":" port ]
  kContentLength = 1u << 10,    // not 1*DIGIT, values that differ, or too large to represent
  kTransferCoding = 1u << 11,   // chunked not final, applied twice, or a malformed list
  kUnknownCoding = 1u << 12,    // a coding other than chunked: 501 (section 6.1)
  kLengthAndCoding = 1u << 13,  // Content-Length with Transfer-Encoding (section 6.3)
  kCodingOnHttp10 = 1u << 14,   // Transfer-Encoding in an HTTP/1.0 request (section 6.1)
  kChunkSize = 1u << 15,        // chunk-size not 1*HEXDIG, or too large to represent
  kChunkExtension = 1u << 16,   // chunk-ext grammar, quoted-string included (section 7.1.1)
  kChunkDataEnd = 1u << 17,     // chunk-data not followed by CRLF
  kTrailerField = 1u << 18,     // a trailer line that is no field line (section 7.1.2)
  kConnection = 1u << 20,       // a Connection value that is no list of tokens (section 9.1)
};

// The rules' names ("host-value"), joined by "|".
std::string RuleNames(std::uint32_t rules);

// What the framer says about one request of the stream.
struct Framed {
  enum class Verdict {
    kRequest,     // a whole request, body included, ends at `end`
    kRefused,     // the request breaks `rules`; nothing after it is read
    kIncomplete,  // the stream ends before the request does, and nothing seen so far is wrong
  };
  Verdict verdict = Verdict::kIncomplete;
  std::size_t begin = 0;    // the request line's first byte, empty lines before it skipped
  std::size_t end = 0;      // kRequest: behind the request's last byte
  bool persists = false;    // kRequest: the connection stays open after its answer (section 9.3)
  std::uint32_t rules = 0;  // kRefused: every Rule broken, as far as the framer read
  // kRefused: the stream offset by which a reader holds every byte of the part that breaks a
  // rule (the header section, a chunk line, a trailer section); npos when the stream ends
  // first, so a reader may still be waiting for it.
  std::size_t decided = 0;

  // What a reader may treat its own way, read as far as the request goes.
  std::string_view method, target;   // views into the stream, once read
  int major = 1, minor = 1;          // the version's digits, once read
  bool connect = false;              // the method is CONNECT
  bool chunked = false;              // framed by the chunked coding
  bool coding_written_plain = true;  // no Transfer-Encoding, or one field of just "chunked"
  bool asks_close = false;           // a "close" connection option
  bool asks_keep_alive = false;      // a "keep-alive" connection option
  // Proxy-Connection means nothing to a server (RFC 9112 section 9.3 reads Connection alone);
  // what it says is noted for a reader that reads it as Connection.
  bool proxy_asks_close = false;
  bool proxy_asks_keep_alive = false;
  bool proxy_value_malformed = false;  // no list of tokens
  std::size_t header_bytes = 0;        // request line to blank line, both included
  std::size_t longest_body_line = 0;   // longest chunk line or trailer line, CRLF included
  // A trailer field that only a header section may hold: Content-Length, Transfer-Encoding,
  // Connection (RFC 9110 section 6.5.1).
  bool framing_field_in_trailer = false;
};

// Frames every request of stream, in order, up to the first one that is refused, incomplete or
// followed by a close. There is always at least one element.
std::vector<Framed> FrameRequests(std::string_view stream);

}  // namespace tallyloom::fuzz
