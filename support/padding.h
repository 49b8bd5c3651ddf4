// Padding to a column width, for the console's aligned texts: widths count characters
// (CodePointCount), so "µs" is two wide, and a longer text is never cut.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "support/utf8.h"

namespace tallyloom {

// Appends text, then spaces up to width.
inline void AppendLeftAligned(std::string& out, std::string_view text, std::size_t width) {
  out += text;
  const std::size_t length = CodePointCount(text);
  if (length < width) out.append(width - length, ' ');
}

// Appends spaces up to width, then text.
inline void AppendRightAligned(std::string& out, std::string_view text, std::size_t width) {
  const std::size_t length = CodePointCount(text);
  if (length < width) out.append(width - length, ' ');
  out += text;
}

}  // namespace tallyloom
