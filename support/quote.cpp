// Quoting: runs of plain printable ASCII are copied whole, everything else char by char.
#include "support/quote.h"

#include <cstdint>

#include "support/printable.h"
#include "support/utf8.h"

namespace tallyloom {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool IsPlainAscii(unsigned char byte) {
  return byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\';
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
    const Utf8Char decoded = DecodeUtf8(bytes.substr(i));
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
