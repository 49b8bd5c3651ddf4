// Escaping and producing piecewise text.
#include "server/http/piecewise_text.h"

#include <algorithm>

#include "support/digits.h"

namespace tallyloom::server {
namespace {

// The most bytes one input byte becomes: "&amp;".
constexpr std::size_t kWidestEscape = 5;

std::string_view HtmlEscapeOf(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&#34;";
    case '\'':
      return "&#39;";
    default:
      return {};
  }
}

}  // namespace

// Each byte is escaped without regard to its neighbours, so a text cut at any byte and appended
// part by part gives the same output as in one call; AppendNext relies on this.
void AppendEscaped(std::string& out, std::string_view text, Escape escape) {
  switch (escape) {
    case Escape::kNone:
      out += text;
      return;
    case Escape::kLocation:
      for (const char c : text) {
        // Where char is signed, a byte such as 0xE9 would be negative and pass as below 0x80; as
        // unsigned it becomes "%e9".
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
          out += c;
        } else {
          out += '%';
          AppendDigits(out, byte, {.base = 16, .min_digits = 2});
        }
      }
      return;
    case Escape::kHtml:
      for (const char c : text) {
        const std::string_view escaped = HtmlEscapeOf(c);
        if (escaped.empty()) {
          out += c;
        } else {
          out += escaped;
        }
      }
      return;
  }
}

// Must agree with AppendEscaped byte for byte: "a<" as kHtml counts 2, plus 3 for "&lt;", giving
// 5.
std::size_t EscapedSize(std::string_view text, Escape escape) {
  std::size_t size = text.size();
  if (escape == Escape::kNone) return size;
  for (const char c : text) {
    if (escape == Escape::kLocation) {
      if (static_cast<unsigned char>(c) >= 0x80) size += 2;
    } else {
      const std::string_view escaped = HtmlEscapeOf(c);
      if (!escaped.empty()) size += escaped.size() - 1;
    }
  }
  return size;
}

void PiecewiseText::Add(std::string_view text, Escape escape) {
  // An empty piece would leave done() false with nothing left to produce.
  if (text.empty()) return;
  pieces_.push_back(Piece{text, 0, 0, escape, false});
}

void PiecewiseText::AddCopy(std::string_view text) {
  if (text.empty()) return;
  // The offset is the size of copies_ before the append, so the piece is recorded first.
  pieces_.push_back(Piece{{}, copies_.size(), text.size(), Escape::kNone, true});
  copies_ += text;
}

std::string_view PiecewiseText::TextOf(const Piece& piece) const {
  if (!piece.copied) return piece.text;
  return std::string_view(copies_).substr(piece.copy_offset, piece.copy_size);
}

bool PiecewiseText::AppendNext(std::string& out, std::size_t budget) {
  while (next_ < pieces_.size() && out.size() < budget) {
    const Piece& piece = pieces_[next_];
    const std::string_view text = TextOf(piece);
    // Enough input to fill the budget even if nothing needs escaping, never more than fits
    // when every byte does.
    const std::size_t room = budget - out.size();
    // With room 10, an HTML piece gives 2 bytes, at most 10 once escaped. With room 1 the division
    // gives 0, so one byte is taken to keep the loop moving, and "&amp;" then overshoots by 4.
    const std::size_t take =
        std::max<std::size_t>(1, piece.escape == Escape::kNone ? room : room / kWidestEscape);
    const std::string_view part = text.substr(offset_, take);
    AppendEscaped(out, part, piece.escape);
    offset_ += part.size();
    // A piece cut short by the budget keeps its offset_, and the next call resumes there.
    if (offset_ == text.size()) {
      ++next_;
      offset_ = 0;
    }
  }
  return !done();
}

void PiecewiseText::Clear() {
  pieces_.clear();
  next_ = offset_ = 0;
  copies_.clear();
}

}  // namespace tallyloom::server
