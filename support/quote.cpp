// Quoting: runs of plain printable ASCII are copied whole, everything else char by char.
#include "support/quote.h"

#include <cstdint>

#include "support/printable.h"

namespace tallyloom {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool IsPlainAscii(unsigned char byte) {
  return byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\';
}

// One decoded character: its code point and length, or length 0 for a byte that starts no
// valid UTF-8 sequence (the caller then escapes that single byte).
struct Decoded {
  char32_t code_point;
  std::size_t length;
};

Decoded DecodeUtf8(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const auto continuation = [&](std::size_t i) {
    return i < bytes.size() && (byte(i) & 0xC0) == 0x80;
  };
  const unsigned char lead = byte(0);
  if (lead >= 0xC2 && lead <= 0xDF && continuation(1)) {
    return {static_cast<char32_t>((lead & 0x1F) << 6 | (byte(1) & 0x3F)), 2};
  }
  if (lead >= 0xE0 && lead <= 0xEF && continuation(1) && continuation(2)) {
    const char32_t cp = (lead & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};  // overlong, surrogate
    return {cp, 3};
  }
  if (lead >= 0xF0 && lead <= 0xF4 && continuation(1) && continuation(2) && continuation(3)) {
    const char32_t cp =
        (lead & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
    if (cp < 0x10000 || cp > 0x10FFFF) return {0, 0};
    return {cp, 4};
  }
  return {0, 0};
}

void AppendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHexDigits[(value >> shift) & 0xF]);
  }
}

void AppendEscapedByte(std::string& out, unsigned char byte) {
  out += "\\x";
  AppendHex(out, byte, 2);
}

void AppendAsciiSpecial(std::string& out, unsigned char byte) {
  switch (byte) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    case 0x7F:
      out += "\\u007f";
      return;
    default:
      AppendEscapedByte(out, byte);
      return;
  }
}

}  // namespace

void AppendQuotedContent(std::string& out, std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t run = i;
    while (run < bytes.size() && IsPlainAscii(static_cast<unsigned char>(bytes[run]))) ++run;
    out.append(bytes.data() + i, run - i);
    i = run;
    if (i == bytes.size()) break;

    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte < 0x80) {
      AppendAsciiSpecial(out, byte);
      ++i;
      continue;
    }
    const Decoded decoded = DecodeUtf8(bytes.substr(i));
    if (decoded.length == 0) {
      AppendEscapedByte(out, byte);
      ++i;
      continue;
    }
    if (IsPrintable(decoded.code_point)) {
      out.append(bytes.data() + i, decoded.length);
    } else if (decoded.code_point < 0x10000) {
      out += "\\u";
      AppendHex(out, decoded.code_point, 4);
    } else {
      out += "\\U";
      AppendHex(out, decoded.code_point, 8);
    }
    i += decoded.length;
  }
}

void AppendQuoted(std::string& out, std::string_view bytes) {
  out.push_back('"');
  AppendQuotedContent(out, bytes);
  out.push_back('"');
}

}  // namespace tallyloom
