// Fuzz target: the request reader against the strict framer (fuzz/strict_framer.h), on
// pipelined streams built from framing tokens. Both must end each request at the same byte,
// keep or close the connection alike, and refuse the same requests; every other disagreement
// aborts with both readings printed, unless it is one of the deliberate differences listed
// below.
//
// Input: byte 0 seeds the splits in which the reader is fed a second time; the rest stands for
// the stream (fuzz/framing_tokens.h: bytes below 0x80 are themselves, the others tokens).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/feed_splits.h"
#include "fuzz/framing_tokens.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/strict_framer.h"
#include "server/http/request_reader.h"

namespace {

using tallyloom::fuzz::Framed;
using tallyloom::fuzz::Splits;
using tallyloom::server::RequestReader;
constexpr std::size_t npos = std::string_view::npos;
// Large enough for a chunk line or trailer over the reader's own bound.
constexpr std::size_t kStreamCap = 2 * RequestReader::kBodyLineLimit;

// What the reader did with one request.
struct Read {
  enum class Kind { kRequest, kRefused, kWaiting };
  Kind kind = Kind::kWaiting;
  std::size_t end = 0;  // kRequest: behind its last byte
  bool keep_alive = false;
  int status = 0;  // kRefused
  std::string_view reason;

  bool operator==(const Read&) const = default;
};

// Feeds stream to the reader as a session does, in the largest pieces it allows or in pieces
// chosen by splits, until a refusal, a request after which the connection closes, or the end of
// the stream.
std::vector<Read> ReadRequests(std::string_view stream, std::optional<Splits> splits) {
  std::vector<Read> reads;
  RequestReader reader;
  std::string pending;
  std::size_t fed = 0;
  std::size_t offset = 0;  // stream position of pending[0]
  for (;;) {
    reader.Begin();
    Read read;
    for (;;) {
      std::size_t used = 0;
      const RequestReader::Event event = reader.Feed(pending, used);
      pending.erase(0, used);
      offset += used;
      if (event == RequestReader::Event::kRefused) {
        read.kind = Read::Kind::kRefused;
        read.status = reader.refusal().status;
        read.reason = reader.refusal().reason;
        reads.push_back(read);
        return reads;
      }
      if (event == RequestReader::Event::kRequest) break;
      if (fed == stream.size()) {
        reads.push_back(read);
        return reads;
      }
      std::size_t piece = std::min(reader.BufferLimit() - pending.size(), stream.size() - fed);
      if (splits) piece = std::min(piece, splits->Next());
      FUZZ_CHECK(piece > 0);
      pending.append(stream.substr(fed, piece));
      fed += piece;
    }
    read.kind = Read::Kind::kRequest;
    read.end = offset;
    read.keep_alive = reader.head().keep_alive;
    reads.push_back(read);
    if (!read.keep_alive) return reads;
  }
}

enum class Difference {
  kEndsElsewhere,    // both take the request, ending it at different bytes
  kPersistence,      // both take it; one keeps the connection open, the other closes it
  kTakesRefused,     // the reader takes a request the RFC refuses
  kWaitsOnRefused,   // the reader waits for more bytes, the RFC refuses with those at hand
  kRefusesValid,     // the reader refuses a request the RFC takes, or could still take
  kEndsIncomplete,   // the reader ends a request the RFC has not seen the end of
  kWaitsOnComplete,  // the reader waits for more bytes after a request the RFC has ended
};

const char* Name(Difference d) {
  switch (d) {
    case Difference::kEndsElsewhere:
      return "the request ends elsewhere";
    case Difference::kPersistence:
      return "the connection is kept or closed differently";
    case Difference::kTakesRefused:
      return "the reader takes a request the RFC refuses";
    case Difference::kWaitsOnRefused:
      return "the reader waits where the RFC refuses";
    case Difference::kRefusesValid:
      return "the reader refuses a request the RFC takes";
    case Difference::kEndsIncomplete:
      return "the reader ends a request the RFC has not seen the end of";
    case Difference::kWaitsOnComplete:
      return "the reader waits after a request the RFC has ended";
  }
  return "?";
}

struct Disagreement {
  Difference difference;
  const Framed& framed;
  const Read& read;
};

// Compares the readings request by request; nullopt when they agree throughout.
std::optional<Disagreement> Compare(const std::vector<Framed>& framed,
                                    const std::vector<Read>& reads) {
  using Verdict = Framed::Verdict;
  using Kind = Read::Kind;
  for (std::size_t i = 0; i < framed.size() && i < reads.size(); ++i) {
    const Framed& f = framed[i];
    const Read& r = reads[i];
    const auto differ = [&](Difference d) { return Disagreement{d, f, r}; };
    switch (f.verdict) {
      case Verdict::kRequest:
        if (r.kind == Kind::kRefused) return differ(Difference::kRefusesValid);
        if (r.kind == Kind::kWaiting) return differ(Difference::kWaitsOnComplete);
        if (r.end != f.end) return differ(Difference::kEndsElsewhere);
        if (r.keep_alive != f.persists) return differ(Difference::kPersistence);
        break;
      case Verdict::kRefused:
        if (r.kind == Kind::kRequest) return differ(Difference::kTakesRefused);
        if (r.kind == Kind::kWaiting && f.decided != npos) {
          return differ(Difference::kWaitsOnRefused);
        }
        return std::nullopt;
      case Verdict::kIncomplete:
        if (r.kind == Kind::kRequest) return differ(Difference::kEndsIncomplete);
        if (r.kind == Kind::kRefused) return differ(Difference::kRefusesValid);
        return std::nullopt;
    }
  }
  FUZZ_CHECK(framed.size() == reads.size());
  return std::nullopt;
}

using tallyloom::fuzz::Rule;

// Rules of the RFC the reader leaves unenforced on purpose: a request that breaks only such
// rules may be taken (or waited on) where the framer refuses it. Each gives the rules it
// leaves, for the request at hand.
struct Leniency {
  const char* why;
  std::uint32_t (*unenforced)(const Framed&);
};

constexpr Leniency kLeniencies[] = {
    {"a byte RFC 3986 does not allow in a path or query (\"<>[\\]^`{|}, bytes from 0x80, a '%' "
     "that starts no escape) may be taken: the target still ends at SP, the query is passed on "
     "as received, and the redirect and the access log escape such bytes",
     [](const Framed&) -> std::uint32_t { return Rule::kTargetChar; }},
    {"the asterisk form with a method other than OPTIONS, and CONNECT with an origin-form or "
     "absolute-form target, are routed like any other request (the not-found answer), as the "
     "routing rules say",
     [](const Framed& f) -> std::uint32_t {
       const bool asterisk = f.target == "*";
       const bool connect_not_to_authority = f.connect && f.target.find("://") != npos;
       const bool connect_to_path = f.connect && !f.target.empty() && f.target[0] == '/';
       return asterisk || connect_to_path || connect_not_to_authority ? Rule::kTarget : 0;
     }},
};

// Proxy-Connection is read as Connection, as HTTP/1.0 clients meant it; the answer says what
// was decided, so a peer never guesses.
bool ReadsProxyConnection(const Framed& f, const Read& r) {
  const bool close = f.asks_close || f.proxy_asks_close;
  const bool keep_alive = f.asks_keep_alive || f.proxy_asks_keep_alive;
  return r.keep_alive == (!close && (f.minor >= 1 || keep_alive));
}

// Requests the reader refuses on purpose, where the RFC would take them. (Where the RFC lets a
// server refuse, the framer refuses too: obs-fold, bare LF or CR, Transfer-Encoding on
// HTTP/1.0, Content-Length with Transfer-Encoding, a malformed Connection value. It takes any
// method token, as the reader does.)
struct Strictness {
  const char* why;
  bool (*covers)(const Framed&, const Read&);
};

constexpr Strictness kStrictnesses[] = {
    {"HTTP/1.2 to 1.9 are refused: the reader speaks 1.0 and 1.1 and names no later minor",
     [](const Framed& f, const Read&) { return f.major == 1 && f.minor > 1; }},
    {"Transfer-Encoding other than one field holding just \"chunked\" is refused (501): a "
     "coding list it would parse loosely could frame a body where another reader does not",
     [](const Framed& f, const Read&) { return !f.coding_written_plain; }},
    {"an absolute-form target without an authority (\"h:80\", \"mailto:x\") is refused: it "
     "names nothing an HTTP server holds",
     [](const Framed& f, const Read&) {
       const std::size_t colon = f.target.find(':');
       return !f.target.empty() && f.target[0] != '/' && f.target != "*" &&
              (colon == npos || f.target.find("://") != colon);
     }},
    {"Content-Length, Transfer-Encoding or Connection in a trailer section may be refused: a "
     "peer must not send them there (RFC 9110 section 6.5.1), and they can't frame anything",
     [](const Framed& f, const Read&) { return f.framing_field_in_trailer; }},
    {"an absolute-form authority is held to the Host rule for every scheme, so user "
     "information is refused whatever the scheme (for http and https it is an error anyway)",
     [](const Framed& f, const Read&) {
       const std::size_t start = f.target.find("://");
       if (start == npos || f.target.empty() || f.target[0] == '/') return false;
       const std::string_view authority =
           f.target.substr(start + 3, f.target.find_first_of("/?", start + 3) - start - 3);
       return authority.find('@') != npos;
     }},
    {"a Proxy-Connection value that is no list of tokens is refused, as a Connection value is",
     [](const Framed& f, const Read& r) { return r.status == 400 && f.proxy_value_malformed; }},
    {"CONNECT (the authority form) is refused: the node tunnels nothing",
     [](const Framed& f, const Read&) { return f.connect; }},
    {"a header section over 1 MiB + 4096 bytes is refused with 431 (the service's bound)",
     [](const Framed& f, const Read& r) {
       return r.status == 431 && f.header_bytes > RequestReader::kHeaderLimit;
     }},
    {"a chunk line or trailer line over 64 KiB is refused: it would hold memory without bound",
     [](const Framed& f, const Read&) {
       return f.longest_body_line > RequestReader::kBodyLineLimit;
     }},
};

bool Deliberate(const Disagreement& d) {
  switch (d.difference) {
    case Difference::kTakesRefused:
    case Difference::kWaitsOnRefused: {
      std::uint32_t unenforced = 0;
      for (const Leniency& leniency : kLeniencies) unenforced |= leniency.unenforced(d.framed);
      return (d.framed.rules & ~unenforced) == 0;
    }
    case Difference::kRefusesValid:
      for (const Strictness& strictness : kStrictnesses) {
        if (strictness.covers(d.framed, d.read)) return true;
      }
      return false;
    case Difference::kPersistence:
      return ReadsProxyConnection(d.framed, d.read);
    default:
      return false;
  }
}

std::string Escaped(std::string_view s) {
  std::string out;
  for (const char c : s) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte >= 0x7F) {
      // Octal, as a hex escape would take in a hex digit after it.
      char octal[8];
      std::snprintf(octal, sizeof octal, "\\%03o", byte);
      out += octal;
    } else {
      out += c;
    }
  }
  return out;
}

void Print(const std::vector<Framed>& framed, const std::vector<Read>& reads) {
  std::fprintf(stderr, "the RFC's framing:\n");
  for (const Framed& f : framed) {
    switch (f.verdict) {
      case Framed::Verdict::kRequest:
        std::fprintf(stderr, "  request [%zu, %zu), %s\n", f.begin, f.end,
                     f.persists ? "keep open" : "close");
        break;
      case Framed::Verdict::kRefused:
        std::fprintf(stderr, "  refused from %zu (%s), decided at %zd\n", f.begin,
                     tallyloom::fuzz::RuleNames(f.rules).c_str(),
                     f.decided == npos ? -1 : static_cast<std::ptrdiff_t>(f.decided));
        break;
      case Framed::Verdict::kIncomplete:
        std::fprintf(stderr, "  incomplete from %zu\n", f.begin);
        break;
    }
  }
  std::fprintf(stderr, "the reader:\n");
  for (const Read& r : reads) {
    switch (r.kind) {
      case Read::Kind::kRequest:
        std::fprintf(stderr, "  request ending at %zu, %s\n", r.end,
                     r.keep_alive ? "keep open" : "close");
        break;
      case Read::Kind::kRefused:
        std::fprintf(stderr, "  refused with %d %.*s\n", r.status,
                     static_cast<int>(r.reason.size()), r.reason.data());
        break;
      case Read::Kind::kWaiting:
        std::fprintf(stderr, "  waiting for more\n");
        break;
    }
  }
}

void CheckAgreement(std::string_view stream, const std::vector<Framed>& framed,
                    const std::vector<Read>& reads, const char* feed) {
  const std::optional<Disagreement> disagreement = Compare(framed, reads);
  if (!disagreement || Deliberate(*disagreement)) return;
  std::fprintf(stderr, "\nfinding (reader fed %s): %s\nstream (%zu bytes): \"%s\"\n", feed,
               Name(disagreement->difference), stream.size(), Escaped(stream).c_str());
  Print(framed, reads);
  tallyloom::fuzz::CheckFailed("the reader and the RFC disagree", __FILE__, __LINE__);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string stream = tallyloom::fuzz::BuildStream(
      std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), kStreamCap);
  const std::vector<Framed> framed = tallyloom::fuzz::FrameRequests(stream);
  const std::vector<Read> whole = ReadRequests(stream, std::nullopt);
  const std::vector<Read> split = ReadRequests(stream, Splits(data[0]));
  CheckAgreement(stream, framed, whole, "whole");
  CheckAgreement(stream, framed, split, "in splits");
  // However the bytes are split, the reader reads them alike, a refusal's reason included.
  if (whole != split) {
    std::fprintf(stderr,
                 "\nthe reader fed whole and in splits differs\nstream (%zu bytes): \"%s\"\n",
                 stream.size(), Escaped(stream).c_str());
    std::fprintf(stderr, "fed whole: ");
    Print(framed, whole);
    std::fprintf(stderr, "fed in splits: ");
    Print(framed, split);
  }
  FUZZ_CHECK(whole == split);
  return 0;
}
