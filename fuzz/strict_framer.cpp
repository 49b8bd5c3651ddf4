// The strict framer: one pass over the bytes per request, each grammar rule checked where its
// bytes are. A rule whose breach leaves the line readable (a bad target, a bad Host value) is
// noted and reading goes on to the end of the header section; a breach of the line structure
// ends the reading there.
#include "fuzz/strict_framer.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/uri_grammar.h"

namespace tallyloom::fuzz {
namespace {

constexpr std::size_t npos = std::string_view::npos;

enum class Step { kOk, kIncomplete, kError };

bool Digit(char c) { return c >= '0' && c <= '9'; }
int HexValue(char c) {
  if (Digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
bool Blank(char c) { return c == ' ' || c == '\t'; }
bool ObsText(char c) { return static_cast<unsigned char>(c) >= 0x80; }
bool VisibleChar(char c) { return c > 0x20 && c < 0x7F; }
// field-vchar, SP and HTAB: what a field value may hold (RFC 9112 section 5, RFC 9110 5.5).
bool FieldValueChar(char c) { return VisibleChar(c) || ObsText(c) || Blank(c); }
// qdtext = HTAB / SP / %x21 / %x23-5B / %x5D-7E / obs-text (RFC 9110 section 5.6.4)
bool QuotedText(char c) { return FieldValueChar(c) && c != '"' && c != '\\'; }

std::string Lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  return s;
}

// The elements of a #list (RFC 9110 section 5.6.1), each trimmed, empty ones dropped. Commas
// inside a quoted-string don't split.
std::vector<std::string_view> ListElements(std::string_view value) {
  std::vector<std::string_view> elements;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size() && quoted && value[i] == '\\') {
      ++i;
    } else if (i < value.size() && value[i] == '"') {
      quoted = !quoted;
    } else if (i == value.size() || (!quoted && value[i] == ',')) {
      const std::string_view element = TrimBlanks(value.substr(start, i - start));
      if (!element.empty()) elements.push_back(element);
      start = i + 1;
    }
  }
  return elements;
}

// quoted-string at the start of s: its length, or 0 when s holds none.
std::size_t QuotedStringLength(std::string_view s) {
  if (s.empty() || s[0] != '"') return 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '"') return i + 1;
    if (s[i] == '\\') {
      if (++i == s.size() || !FieldValueChar(s[i])) return 0;
    } else if (!QuotedText(s[i])) {
      return 0;
    }
  }
  return 0;
}

std::size_t TokenLength(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  return n;
}

// transfer-coding = token *( OWS ";" OWS transfer-parameter ), transfer-parameter = token BWS
// "=" BWS ( token / quoted-string ) (RFC 9110 section 10.1.4). name gets the coding, lowered;
// has_parameters whether any follows.
bool ReadCoding(std::string_view s, std::string& name, bool& has_parameters) {
  std::size_t n = TokenLength(s);
  if (n == 0) return false;
  name = Lowered(s.substr(0, n));
  s.remove_prefix(n);
  has_parameters = false;
  for (;;) {
    s = TrimBlanks(s);
    if (s.empty()) return true;
    if (s[0] != ';') return false;
    s = TrimBlanks(s.substr(1));
    if ((n = TokenLength(s)) == 0) return false;
    s = TrimBlanks(s.substr(n));
    if (s.empty() || s[0] != '=') return false;
    s = TrimBlanks(s.substr(1));
    n = s.empty() || s[0] != '"' ? TokenLength(s) : QuotedStringLength(s);
    if (n == 0) return false;
    s.remove_prefix(n);
    has_parameters = true;
  }
}

// One request, read from `from`.
class Framer {
 public:
  Framer(std::string_view stream, std::size_t from) : s_(stream), pos_(from) {}

  Framed Frame() {
    while (s_.substr(pos_, 2) == "\r\n") pos_ += 2;  // RFC 9112 section 2.2
    f_.begin = pos_;
    part_ = Part::kHeader;
    const Step step = s_.substr(pos_) == "\r" ? Step::kIncomplete : Request();
    if (f_.rules != 0) {
      f_.verdict = Framed::Verdict::kRefused;
      f_.decided = Decided();
    } else if (step == Step::kIncomplete) {
      f_.verdict = Framed::Verdict::kIncomplete;
    } else {
      f_.verdict = Framed::Verdict::kRequest;
      f_.end = pos_;
    }
    return f_;
  }

 private:
  enum class Part { kHeader, kChunkLine, kChunkDataEnd, kTrailer };

  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek() const { return s_[pos_]; }

  Step Fail(std::uint32_t rules) {
    f_.rules |= rules;
    return Step::kError;
  }

  // Where the part being read when a rule broke is complete in the stream.
  std::size_t Decided() const {
    std::size_t at = npos;
    switch (part_) {
      case Part::kHeader:
        at = s_.find("\r\n\r\n", f_.begin);
        return at == npos ? npos : at + 4;
      case Part::kChunkLine:
        at = s_.find("\r\n", part_start_);
        return at == npos ? npos : at + 2;
      case Part::kChunkDataEnd:
        return part_start_ + 2 <= s_.size() ? part_start_ + 2 : npos;
      case Part::kTrailer:
        at = s_.find("\r\n\r\n", part_start_ - 2);
        return at == npos ? npos : at + 4;
    }
    return npos;
  }

  // CRLF: a lone CR or LF is a line end no strict reader takes; anything else breaks `rule`.
  Step LineEnd(std::uint32_t rule) {
    if (AtEnd()) return Step::kIncomplete;
    if (Peek() == '\n') return Fail(kBareLineEnd);
    if (Peek() != '\r') return Fail(rule);
    if (pos_ + 1 == s_.size()) return Step::kIncomplete;
    if (s_[pos_ + 1] != '\n') return Fail(kBareLineEnd);
    pos_ += 2;
    return Step::kOk;
  }

  Step Literal(std::string_view text, std::uint32_t rule) {
    for (const char c : text) {
      if (AtEnd()) return Step::kIncomplete;
      if (Peek() != c) return Fail(rule);
      ++pos_;
    }
    return Step::kOk;
  }

  Step Request() {
    Step step = RequestLine();
    if (step != Step::kOk) return step;
    step = Fields(false);
    f_.header_bytes = pos_ - f_.begin;  // so far, when the section is unfinished
    if (step != Step::kOk) return step;
    CheckHeader();
    if (f_.rules != 0) return Step::kError;
    if (f_.chunked) return ChunkedBody();
    if (s_.size() - pos_ < content_length_) return Step::kIncomplete;
    pos_ += static_cast<std::size_t>(content_length_);
    return Step::kOk;
  }

  // request-line = method SP request-target SP HTTP-version (RFC 9112 section 3).
  Step RequestLine() {
    const std::size_t method_start = pos_;
    while (!AtEnd() && IsTokenChar(Peek())) ++pos_;
    if (AtEnd()) return Step::kIncomplete;
    if (pos_ == method_start || Peek() != ' ') return Fail(kRequestLine);
    const std::string_view method = s_.substr(method_start, pos_ - method_start);
    ++pos_;

    // The target runs to the next SP: a byte that no target form holds is noted, a control
    // byte ends the line's structure.
    const std::size_t target_start = pos_;
    bool target_chars = true;
    while (!AtEnd() && Peek() != ' ' && (VisibleChar(Peek()) || ObsText(Peek()))) {
      target_chars = target_chars && IsTargetChar(Peek());
      ++pos_;
    }
    if (AtEnd()) return Step::kIncomplete;
    if (Peek() != ' ' || pos_ == target_start) return Fail(kRequestLine);
    const std::string_view target = s_.substr(target_start, pos_ - target_start);
    ++pos_;
    f_.method = method;
    f_.target = target;
    f_.connect = method == "CONNECT";
    // A target whose only fault is a byte out of place in its path or query is told apart,
    // as readers commonly take those.
    const auto form_matches = [&](bool stray) {
      if (f_.connect) return MatchesForm(TargetForm::kAuthority, target, stray);
      return MatchesForm(TargetForm::kOrigin, target, stray) ||
             MatchesForm(TargetForm::kAbsolute, target, stray) ||
             (method == "OPTIONS" && MatchesForm(TargetForm::kAsterisk, target, stray));
    };
    if (!form_matches(true)) {
      f_.rules |= kTarget;
    } else if (!target_chars || !form_matches(false)) {
      f_.rules |= kTargetChar;
    }

    // HTTP-version = "HTTP" "/" DIGIT "." DIGIT, case-sensitive (section 2.3).
    Step step = Literal("HTTP/", kRequestLine);
    if (step != Step::kOk) return step;
    if (AtEnd()) return Step::kIncomplete;
    if (!Digit(Peek())) return Fail(kRequestLine);
    f_.major = Peek() - '0';
    ++pos_;
    if ((step = Literal(".", kRequestLine)) != Step::kOk) return step;
    if (AtEnd()) return Step::kIncomplete;
    if (!Digit(Peek())) return Fail(kRequestLine);
    f_.minor = Peek() - '0';
    ++pos_;
    // A later minor version of 1 is read as 1.1; another major version can't be (RFC 9110
    // section 2.5).
    if (f_.major != 1) f_.rules |= kVersion;
    return LineEnd(kRequestLine);
  }

  // *( field-line CRLF ) CRLF, for the header section or the trailer section.
  Step Fields(bool trailer) {
    const std::uint32_t structure = trailer ? kTrailerField : kFieldLine;
    for (bool first = true;; first = false) {
      const std::size_t line_start = pos_;
      if (AtEnd()) return Step::kIncomplete;
      if (Peek() == '\r' || Peek() == '\n') {
        const Step step = LineEnd(structure);
        NoteBodyLine(trailer, line_start);
        return step;
      }
      // A line starting with whitespace is obs-fold after a field, and before the first field
      // of the header a line the reader must refuse or skip (RFC 9112 section 2.2).
      if (Blank(Peek())) return Fail(first ? structure : kObsFold);
      const std::size_t name_start = pos_;
      while (!AtEnd() && IsTokenChar(Peek())) ++pos_;
      if (AtEnd()) return Step::kIncomplete;
      if (pos_ == name_start || Peek() != ':') return Fail(structure);
      const std::string_view name = s_.substr(name_start, pos_ - name_start);
      ++pos_;
      const std::size_t value_start = pos_;
      while (!AtEnd() && Peek() != '\r' && Peek() != '\n') {
        if (!FieldValueChar(Peek())) f_.rules |= kFieldValue;
        ++pos_;
      }
      const std::string_view value = TrimBlanks(s_.substr(value_start, pos_ - value_start));
      const Step step = LineEnd(structure);
      if (step != Step::kOk) return step;
      NoteBodyLine(trailer, line_start);
      const std::string lowered = Lowered(name);
      if (!trailer) {
        NoteField(lowered, value);
      } else if (lowered == "content-length" || lowered == "transfer-encoding" ||
                 lowered == "connection") {
        f_.framing_field_in_trailer = true;
      }
    }
  }

  void NoteBodyLine(bool trailer, std::size_t line_start) {
    if (trailer) f_.longest_body_line = std::max(f_.longest_body_line, pos_ - line_start);
  }

  void NoteField(const std::string& name, std::string_view value) {
    if (name == "host") {
      if (++hosts_ > 1) f_.rules |= kHostRepeated;
      if (!IsAcceptedHostField(value)) f_.rules |= kHostValue;
    } else if (name == "content-length") {
      ++length_fields_;
      if (coding_fields_ > 0) f_.rules |= kLengthAndCoding;
      NoteContentLength(value);
    } else if (name == "transfer-encoding") {
      if (++coding_fields_ > 1 || Lowered(value) != "chunked") f_.coding_written_plain = false;
      if (length_fields_ > 0) f_.rules |= kLengthAndCoding;
      // An HTTP/1.0 message with Transfer-Encoding has faulty framing (RFC 9112 section 6.1).
      if (f_.major == 1 && f_.minor == 0) f_.rules |= kCodingOnHttp10;
      NoteCodings(value);
    } else if (name == "connection") {
      for (const std::string_view option : ListElements(value)) {
        if (!IsToken(option)) f_.rules |= kConnection;
        const std::string lowered = Lowered(option);
        if (lowered == "close") f_.asks_close = true;
        if (lowered == "keep-alive") f_.asks_keep_alive = true;
      }
    } else if (name == "proxy-connection") {
      for (const std::string_view option : ListElements(value)) {
        if (!IsToken(option)) f_.proxy_value_malformed = true;
        const std::string lowered = Lowered(option);
        if (lowered == "close") f_.proxy_asks_close = true;
        if (lowered == "keep-alive") f_.proxy_asks_keep_alive = true;
      }
    }
  }

  // Content-Length = 1*DIGIT; the same value repeated as a list, in one field or several, is
  // taken as that value (RFC 9110 section 8.6).
  void NoteContentLength(std::string_view value) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= value.size(); ++i) {
      if (i < value.size() && value[i] != ',') continue;
      const std::string_view element = TrimBlanks(value.substr(start, i - start));
      start = i + 1;
      std::uint64_t n = 0;
      bool ok = !element.empty();
      for (const char c : element) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (!Digit(c) || n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          ok = false;
          break;
        }
        n = n * 10 + digit;
      }
      if (!ok || (has_length_ && n != content_length_)) f_.rules |= kContentLength;
      has_length_ = true;
      content_length_ = n;
    }
  }

  // Only chunked is understood (anything else is a 501), and it must be applied once.
  void NoteCodings(std::string_view value) {
    for (const std::string_view element : ListElements(value)) {
      std::string name;
      bool has_parameters = false;
      if (!ReadCoding(element, name, has_parameters)) {
        f_.rules |= kTransferCoding;
      } else if (name != "chunked") {
        f_.rules |= kUnknownCoding;
      } else if (has_parameters || ++chunked_codings_ > 1) {
        f_.rules |= kTransferCoding;
      }
      last_coding_ = name;
    }
  }

  // The checks that need the whole header section (RFC 9112 sections 3.2, 6.1 and 6.3); those
  // that one field can break are made at that field, so a prefix that must be refused is.
  void CheckHeader() {
    if (hosts_ == 0 && f_.major == 1 && f_.minor >= 1) f_.rules |= kHostMissing;
    if (coding_fields_ > 0) {
      // Chunked must be the final coding, or the body's length can't be known.
      if (last_coding_ != "chunked") f_.rules |= kTransferCoding;
      f_.chunked = true;
    }
    f_.persists = !f_.asks_close && (f_.minor >= 1 || f_.asks_keep_alive);
  }

  // chunked-body = *chunk last-chunk trailer-section CRLF (RFC 9112 section 7.1).
  Step ChunkedBody() {
    for (;;) {
      part_ = Part::kChunkLine;
      part_start_ = pos_;
      std::uint64_t size = 0;
      Step step = ChunkLine(size);
      if (step != Step::kOk) return step;
      f_.longest_body_line = std::max(f_.longest_body_line, pos_ - part_start_);
      if (size == 0) break;
      if (s_.size() - pos_ < size) return Step::kIncomplete;
      pos_ += static_cast<std::size_t>(size);
      part_ = Part::kChunkDataEnd;
      part_start_ = pos_;
      if ((step = Literal("\r\n", kChunkDataEnd)) != Step::kOk) return step;
    }
    part_ = Part::kTrailer;
    part_start_ = pos_;
    return Fields(true);
  }

  // chunk-size [ chunk-ext ] CRLF, chunk-ext = *( BWS ";" BWS chunk-ext-name
  // [ BWS "=" BWS chunk-ext-val ] ), chunk-ext-val = token / quoted-string.
  Step ChunkLine(std::uint64_t& size) {
    const std::size_t digits_start = pos_;
    for (; !AtEnd() && HexValue(Peek()) >= 0; ++pos_) {
      if (size > std::numeric_limits<std::uint64_t>::max() >> 4) return Fail(kChunkSize);
      size = size * 16 + static_cast<std::uint64_t>(HexValue(Peek()));
    }
    if (AtEnd()) return Step::kIncomplete;
    if (pos_ == digits_start) return Fail(kChunkSize);
    bool after_name = false;
    for (;;) {
      const std::size_t blanks_start = pos_;
      while (!AtEnd() && Blank(Peek())) ++pos_;
      if (AtEnd()) return Step::kIncomplete;
      const char c = Peek();
      if (c == ';') {
        ++pos_;
        while (!AtEnd() && Blank(Peek())) ++pos_;
        const std::size_t name_start = pos_;
        while (!AtEnd() && IsTokenChar(Peek())) ++pos_;
        if (AtEnd()) return Step::kIncomplete;
        if (pos_ == name_start) return Fail(kChunkExtension);
        after_name = true;
      } else if (c == '=' && after_name) {
        ++pos_;
        while (!AtEnd() && Blank(Peek())) ++pos_;
        if (AtEnd()) return Step::kIncomplete;
        const Step step = ChunkExtensionValue();
        if (step != Step::kOk) return step;
        after_name = false;
      } else if ((c == '\r' || c == '\n') && pos_ == blanks_start) {
        // BWS belongs before ";" or "=": none may end the line.
        return LineEnd(kChunkExtension);
      } else {
        return Fail(kChunkExtension);
      }
    }
  }

  Step ChunkExtensionValue() {
    if (Peek() != '"') {
      const std::size_t start = pos_;
      while (!AtEnd() && IsTokenChar(Peek())) ++pos_;
      if (AtEnd()) return Step::kIncomplete;
      return pos_ == start ? Fail(kChunkExtension) : Step::kOk;
    }
    // quoted-string = DQUOTE *( qdtext / quoted-pair ) DQUOTE, quoted-pair = "\" ( HTAB / SP
    // / VCHAR / obs-text ): no control byte, escaped or not.
    for (++pos_;;) {
      if (AtEnd()) return Step::kIncomplete;
      const char c = Peek();
      if (c == '"') {
        ++pos_;
        return Step::kOk;
      }
      if (c == '\\') {
        if (++pos_ == s_.size()) return Step::kIncomplete;
        if (!FieldValueChar(Peek())) return Fail(kChunkExtension);
      } else if (!QuotedText(c)) {
        return Fail(kChunkExtension);
      }
      ++pos_;
    }
  }

  std::string_view s_;
  std::size_t pos_;
  Framed f_;
  Part part_ = Part::kHeader;
  std::size_t part_start_ = 0;  // where the chunk line, chunk data end or trailer starts
  int hosts_ = 0;
  int length_fields_ = 0;
  bool has_length_ = false;
  std::uint64_t content_length_ = 0;
  int coding_fields_ = 0;
  int chunked_codings_ = 0;
  std::string last_coding_;  // the final transfer coding so far, lowered
};

}  // namespace

std::string RuleNames(std::uint32_t rules) {
  static constexpr std::pair<Rule, std::string_view> kNames[] = {
      {kRequestLine, "request-line"},
      {kTarget, "target"},
      {kTargetChar, "target-char"},
      {kVersion, "version"},
      {kFieldLine, "field-line"},
      {kFieldValue, "field-value"},
      {kObsFold, "obs-fold"},
      {kBareLineEnd, "bare-line-end"},
      {kHostMissing, "host-missing"},
      {kHostRepeated, "host-repeated"},
      {kHostValue, "host-value"},
      {kContentLength, "content-length"},
      {kTransferCoding, "transfer-coding"},
      {kUnknownCoding, "unknown-coding"},
      {kLengthAndCoding, "length-and-coding"},
      {kCodingOnHttp10, "coding-on-http10"},
      {kChunkSize, "chunk-size"},
      {kChunkExtension, "chunk-extension"},
      {kChunkDataEnd, "chunk-data-end"},
      {kTrailerField, "trailer-field"},
      {kConnection, "connection"},
  };
  std::string names;
  for (const auto& [rule, name] : kNames) {
    if ((rules & rule) == 0) continue;
    if (!names.empty()) names += '|';
    names += name;
  }
  return names;
}

std::vector<Framed> FrameRequests(std::string_view stream) {
  std::vector<Framed> framed;
  std::size_t from = 0;
  for (;;) {
    framed.push_back(Framer(stream, from).Frame());
    const Framed& last = framed.back();
    if (last.verdict != Framed::Verdict::kRequest || !last.persists) return framed;
    from = last.end;
  }
}

}  // namespace tallyloom::fuzz
