// Chunk lines and trailer sections of chunked bodies.
#include "server/http/chunk_lines.h"

#include "support/ascii.h"

namespace tallyloom::server {
namespace {

bool IsObsText(char c) { return static_cast<unsigned char>(c) >= 0x80; }

bool IsVisible(char c) { return c > 0x20 && c < 0x7F; }

// qdtext (RFC 9110 5.6.4): HTAB, SP, visible ASCII but '"' and '\', and obs-text.
bool IsQuotedText(char c) {
  return c == '\t' || c == ' ' || (IsVisible(c) && c != '"' && c != '\\') || IsObsText(c);
}

// What a quoted-pair may escape: HTAB, SP, visible ASCII and obs-text.
bool IsEscapable(char c) { return c == '\t' || c == ' ' || IsVisible(c) || IsObsText(c); }

void SkipBlanks(std::string_view text, std::size_t& i) {
  while (i < text.size() && IsBlank(text[i])) ++i;
}

bool ReadToken(std::string_view text, std::size_t& i) {
  const std::size_t start = i;
  while (i < text.size() && IsTokenChar(text[i])) ++i;
  return i > start;
}

bool ReadQuotedString(std::string_view text, std::size_t& i) {
  if (i >= text.size() || text[i] != '"') return false;
  for (++i; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      ++i;
      return true;
    }
    if (c == '\\') {
      if (++i >= text.size() || !IsEscapable(text[i])) return false;
    } else if (!IsQuotedText(c)) {
      return false;
    }
  }
  return false;  // the line ended inside the quotes
}

bool IsLastChunk(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && IsHexDigit(line[i])) {
    if (line[i] != '0') return false;
    ++i;
  }
  return true;
}

}  // namespace

bool IsChunkLine(std::string_view line) {
  // chunk-size = 1*HEXDIG
  std::size_t i = 0;
  while (i < line.size() && IsHexDigit(line[i])) ++i;
  if (i == 0) return false;
  // chunk-ext = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] )
  while (i < line.size()) {
    SkipBlanks(line, i);
    if (i >= line.size() || line[i] != ';') return false;
    ++i;
    SkipBlanks(line, i);
    if (!ReadToken(line, i)) return false;
    std::size_t after_name = i;
    SkipBlanks(line, after_name);
    if (after_name < line.size() && line[after_name] == '=') {
      i = after_name + 1;
      SkipBlanks(line, i);
      if (!ReadToken(line, i) && !ReadQuotedString(line, i)) return false;
    }
  }
  return true;
}

void ChunkLineWatch::Restart(bool after_chunk_data) {
  stage_ = after_chunk_data ? Stage::kDataEnd : Stage::kChunkLine;
  line_start_ = 0;
  scanned_ = 0;
}

ChunkLineWatch::LineEnd ChunkLineWatch::FindLineEnd(std::string_view pending, std::size_t& end) {
  const std::size_t at = pending.find_first_of("\r\n", scanned_);
  if (at == std::string_view::npos) {
    scanned_ = pending.size();
    return LineEnd::kNotYet;
  }
  scanned_ = at;  // a CR whose LF has not arrived is looked at again
  if (pending[at] == '\n') return LineEnd::kBroken;  // a bare LF
  if (at + 1 == pending.size()) return LineEnd::kNotYet;
  if (pending[at + 1] != '\n') return LineEnd::kBroken;  // a bare CR
  end = at;
  scanned_ = at + 2;
  return LineEnd::kFound;
}

ChunkLineWatch::Verdict ChunkLineWatch::Look(std::string_view pending) {
  for (;;) {
    std::size_t end = 0;
    switch (stage_) {
      case Stage::kReady:
        return Verdict::kReady;
      case Stage::kDataEnd:
        if (pending.size() < 2) {
          return pending.empty() || pending[0] == '\r' ? Verdict::kWaiting : Verdict::kMalformed;
        }
        if (pending.substr(0, 2) != "\r\n") return Verdict::kMalformed;
        stage_ = Stage::kChunkLine;
        line_start_ = scanned_ = 2;
        continue;
      case Stage::kChunkLine:
      case Stage::kTrailer:
        break;
    }
    switch (FindLineEnd(pending, end)) {
      case LineEnd::kNotYet:
        return Verdict::kWaiting;
      case LineEnd::kBroken:
        return Verdict::kMalformed;
      case LineEnd::kFound:
        break;
    }
    const std::string_view line = pending.substr(line_start_, end - line_start_);
    line_start_ = scanned_;
    if (stage_ == Stage::kChunkLine) {
      if (!IsChunkLine(line)) return Verdict::kMalformed;
      // The last chunk goes to the parser together with its trailer section, up to the empty
      // line that ends it.
      stage_ = IsLastChunk(line) ? Stage::kTrailer : Stage::kReady;
    } else if (line.empty()) {
      stage_ = Stage::kReady;
    } else if (IsBlank(line.front())) {
      return Verdict::kMalformed;  // folded, as refused in the header section too
    }
    // Trailer fields themselves are the parser's to check.
  }
}

}  // namespace tallyloom::server
