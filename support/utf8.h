// UTF-8 as the node's texts read it: the one decoder, and the one count of characters.
#pragma once

#include <cstddef>
#include <string_view>

namespace tallyloom {

// The character a text begins with: its code point and its length in bytes. Length 0 when no
// valid UTF-8 sequence begins there: an empty text, a stray continuation byte, a lead byte that
// never starts one (C0, C1, F5 to FF), a sequence cut short, an overlong form, a surrogate or a
// code point past U+10FFFF.
struct Utf8Char {
  char32_t code_point = 0;
  std::size_t length = 0;
};

constexpr Utf8Char DecodeUtf8(std::string_view bytes) {
  if (bytes.empty()) return {};
  const auto byte = [bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t code_point = 0;
  // The lead byte narrows the second byte's range, which rules out overlong forms, surrogates
  // and code points past U+10FFFF (the Unicode Standard's table of well-formed sequences).
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {};
  }
  if (bytes.size() < length || byte(1) < low || byte(1) > high) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if (i > 1 && (byte(i) & 0xC0) != 0x80) return {};
    code_point = code_point << 6 | (byte(i) & 0x3F);
  }
  return {code_point, length};
}

// The number of characters of a text as the console's column widths count them: every byte
// that is not a continuation byte (10xxxxxx) starts one. Valid UTF-8 gives its code points.
constexpr std::size_t CodePointCount(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

}  // namespace tallyloom
