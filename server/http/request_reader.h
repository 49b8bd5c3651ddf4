// RequestReader: reads HTTP/1.x requests from bytes fed in any pieces, keeping only what the
// service needs, and names the HTTP layer's own answer for a request it can't read.
#pragma once

#include <boost/beast/core/error.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/chunk_lines.h"
#include "server/http/request_parser.h"
#include "server/http/target.h"

namespace tallyloom::server {

// What the rest of the service sees of a request: views into the reader's own copy of the head,
// valid until the next Begin or ReleaseLarger. Field values other than the few below are never
// stored, so a field of any size up to the header limit is read.
struct RequestHead {
  std::string_view method;  // as received, case kept
  std::string_view target;  // as received
  int version = 11;         // 10 or 11
  TargetParts parts;        // views into target
  std::string_view path;    // parts.raw_path percent-decoded, once the whole request is read
  bool keep_alive = true;
  bool chunked = false;
  // The request line and fields exactly as received, blank line included, when the reader was
  // asked to keep them (RequestReader::KeptHead::kWhole); empty otherwise.
  std::string_view raw;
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
    kNeedMore,  // feed more bytes (at most BufferLimit() pending in all)
    kRequest,   // a whole request, body skipped, is in head()
    kRefused,   // answer refusal() and close the connection
  };

  RequestReader() = default;
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // What is kept of a head once it has been read, while its body comes and its answer is made.
  enum class KeptHead {
    kRequestLine,  // its method and target (all that routing and the access log read)
    kWhole,        // the request line and every field, for a report that dumps the head
  };

  // Starts a new message. Call once before the first Feed and after each kRequest.
  void Begin(KeptHead kept = KeptHead::kWhole);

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
  // True once the whole header section has been read: head() holds it (but for a path with
  // escapes, decoded only once the request is whole), its body may follow.
  bool HeadRead() const;

  const RequestHead& head() const { return head_; }
  const Refusal& refusal() const { return refusal_; }

  // True when a buffer of the head is larger than bound.
  bool KeepsMoreThan(std::size_t bound) const;
  // Frees the head's buffers larger than bound, and head()'s views into them (its flags stay).
  // With keep_target, the copy that holds the target stays (with the method and raw head beside
  // it), for an answer that still refers to it.
  void ReleaseLarger(std::size_t bound, bool keep_target = false);

 private:
  // The phases of a message: each reads from rest (the input not consumed yet), says in used
  // how much it consumed, and gives the event that ends this Feed, or none to go on.
  std::optional<Event> ReadHeader(std::string_view rest, std::size_t& used);
  std::optional<Event> ReadBody(std::string_view rest, std::size_t& used);
  // In the body, pending bytes wait for the rest of a chunk line or trailer.
  Event WaitForBody(std::size_t pending);
  // The header section has been consumed: checks it whole and keeps what Begin asked for.
  std::optional<Event> HeaderRead();
  // Once the whole request is read: what is left to do before kRequest, which it returns.
  Event RequestRead();

  Event Refuse(int status, std::string_view reason = {});
  Event Refuse(const Refusal& refusal);
  // rest: the bytes handed to the parser that it did not consume.
  Event RefuseParseError(const boost::beast::error_code& ec, std::string_view rest);
  static std::string_view VersionProblem(std::string_view rest);

  // How the header bytes seen so far end: open, at a bare LF, or with the blank line that ends
  // the section. at: where the LF is, or the first byte behind the blank line (in pending).
  struct HeaderLines {
    enum class End { kOpen, kBareLineFeed, kSectionEnded };
    End end = End::kOpen;
    std::size_t at = 0;
  };
  // Most requests come with their whole header section in one piece, and without a fault: the
  // parser reads it in one go, the first time it sees the message. True when it read it so.
  bool ReadWholeHeader(std::string_view pending, std::size_t& used);
  // Looks at the header bytes not looked at yet for their line ends.
  HeaderLines ScanHeaderLines(std::string_view pending);
  // A line begins at pending[start], behind a CR LF: notes whether it begins a field line.
  void NoteLineStart(std::string_view pending, std::size_t start);
  // How many of the pending header bytes the parser may read now; `past_limit` when the byte
  // past the header limit has arrived.
  std::size_t BytesToParse(const HeaderLines& lines, std::size_t pending, bool past_limit) const;
  // The parser read what it was given and wants more: what the bytes say now.
  Event HeaderWaits(const HeaderLines& lines, std::string_view pending, bool past_limit);
  // The request's first bytes, read on their own while the parser is not handed them yet.
  std::optional<Event> CheckRequestStart(std::string_view pending);

  std::optional<RequestParser> parser_;  // one per message
  RequestHead head_;
  Refusal refusal_;
  KeptHead kept_ = KeptHead::kWhole;
  // The header section as consumed; once it is complete, only what kept_ says stays of it.
  std::string received_;
  std::string decoded_path_;      // the path, when it has escapes
  std::size_t header_bytes_ = 0;  // header bytes consumed so far in this message
  std::size_t lf_scanned_ = 0;    // header bytes already looked at for line ends
  // Where the last line begins that is known to start a field line (the byte after its line end
  // is no blank, so the line before it is not continued), counted from the message's start.
  std::size_t field_line_start_ = 0;
  bool line_end_unfollowed_ = false;  // the last byte looked at is a line end
  bool request_line_ended_ = false;   // a CR LF has been seen
  bool started_ = false;              // some byte of this message (not a leading CR LF) was read
  bool continue_taken_ = false;       // TakeContinueRequest has said true for this message
  ChunkLineWatch chunk_lines_;
};

}  // namespace tallyloom::server
