// Column aligner: pads the left parts of each tab block to one width.
#include "cli/columns.h"

#include <algorithm>
#include <vector>

#include "support/padding.h"
#include "support/utf8.h"

namespace tallyloom::cli {
namespace {

// Turns tab-separated lines into aligned columns. The text is split into views of the caller's
// buffer, then walked block by block. Each run of lines with a tab is measured in full before any
// of it is written, since padding needs the widest left part.
constexpr size_t kPadding = 2;

struct Line {
  std::string_view text;  // without its newline
  bool has_newline;
};

std::vector<Line> SplitLines(std::string_view text) {
  std::vector<Line> lines;
  // A final newline adds no empty line: "a\n" gives one line, "a\nb" gives two, the second without
  // a newline.
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back({text, false});
      break;
    }
    lines.push_back({text.substr(0, end), true});
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool HasTab(const Line& line) { return line.text.find('\t') != std::string_view::npos; }

}  // namespace

std::string AlignColumns(std::string_view text) {
  const std::vector<Line> lines = SplitLines(text);
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (size_t begin = 0; begin < lines.size();) {
    if (!HasTab(lines[begin])) {
      out.append(lines[begin].text);
      if (lines[begin].has_newline) out += '\n';
      ++begin;
      continue;
    }
    size_t end = begin;
    size_t width = 0;
    // Left parts of 15 and 13 code points give width 15, so both descriptions start after 17.
    for (; end < lines.size() && HasTab(lines[end]); ++end) {
      width =
          std::max(width, CodePointCount(lines[end].text.substr(0, lines[end].text.find('\t'))));
    }
    for (size_t i = begin; i < end; ++i) {
      const size_t tab = lines[i].text.find('\t');
      const std::string_view left = lines[i].text.substr(0, tab);
      AppendLeftAligned(out, left, width + kPadding);
      // Only the first tab is dropped; later ones stay in the text.
      out.append(lines[i].text.substr(tab + 1));
      if (lines[i].has_newline) out += '\n';
    }
    begin = end;
  }
  return out;
}

}  // namespace tallyloom::cli
