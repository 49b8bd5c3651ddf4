// Console column widths count code points, not bytes ("µs" is two characters).
#pragma once

#include <cstddef>
#include <string_view>

namespace tallyloom::server {

// Every byte that is not a UTF-8 continuation byte starts a code point.
inline std::size_t CodePointCount(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

}  // namespace tallyloom::server
