// Quoting: runs of plain printable ASCII are copied whole, everything else char by char.
#include "support/quote.h"

#include <cstdint>

#include "support/digits.h"
#include "support/printable.h"
#include "support/utf8.h"

namespace tallyloom {
namespace {

// Bytes from 0x80 up fail here too, so a run stops before each UTF-8 sequence and leaves it to the
// decoder.
bool IsPlainAscii(unsigned char byte) {
  return byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\';
}

// Appends an escape such as \x7f or \u00a0: a backslash, the letter, then value in `digits`
// lower-case hexadecimal digits, all in one append.
void AppendHexEscape(std::string& out, char letter, std::uint32_t value, std::size_t digits) {
  char text[2 + kMaxDigitsSize] = {'\\', letter};
  out.append(text, WriteDigits(text + 2, value, {.base = 16, .min_digits = digits}));
}

void AppendEscapedByte(std::string& out, unsigned char byte) { AppendHexEscape(out, 'x', byte, 2); }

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

// Appends to what out already holds. Each pass copies one run, possibly empty, then handles one
// character: a, 0x0A, b becomes a\nb in two passes.
void AppendQuotedContent(std::string& out, std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t run = i;
    while (run < bytes.size() && IsPlainAscii(static_cast<unsigned char>(bytes[run]))) ++run;
    out.append(bytes.data() + i, run - i);
    i = run;
    // A run that reached the end leaves no byte to read at i.
    if (i == bytes.size()) break;

    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte < 0x80) {
      AppendAsciiSpecial(out, byte);
      ++i;
      continue;
    }
    const Utf8Char decoded = DecodeUtf8(bytes.substr(i));
    // Skips one byte only, so that valid text after a broken sequence survives: C3 41 gives \xc3
    // and then A.
    if (decoded.length == 0) {
      AppendEscapedByte(out, byte);
      ++i;
      continue;
    }
    if (IsPrintable(decoded.code_point)) {
      out.append(bytes.data() + i, decoded.length);
    } else if (decoded.code_point < 0x10000) {
      AppendHexEscape(out, 'u', decoded.code_point, 4);
    } else {
      AppendHexEscape(out, 'U', decoded.code_point, 8);
    }
    // At least 1 here, so the loop always advances.
    i += decoded.length;
  }
}

// Empty bytes still give a pair of quotes.
void AppendQuoted(std::string& out, std::string_view bytes) {
  out.push_back('"');
  AppendQuotedContent(out, bytes);
  out.push_back('"');
}

}  // namespace tallyloom
