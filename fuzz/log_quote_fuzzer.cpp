// Fuzz target: the quoted path of the access-log line. Whatever a peer puts in a path, the
// quoted form is one line of printable text that decodes back to exactly the bytes received.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "fuzz/utf8_oracle.h"
#include "support/quote.h"

namespace {

using tallyloom::fuzz::DecodeUtf8At;

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // the log writes lower-case hex only
}

std::optional<std::uint32_t> ReadHex(std::string_view s, std::size_t& pos, int digits) {
  if (s.size() - pos < static_cast<std::size_t>(digits)) return std::nullopt;
  std::uint32_t value = 0;
  for (int k = 0; k < digits; ++k) {
    const int h = Hex(s[pos + k]);
    if (h < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(h);
  }
  pos += digits;
  return value;
}

// Reads the quoted form back, checking that each escape has the form its byte needs: \x only
// for a control byte or a byte from 0x80 up, \u and \U only for a valid character from U+007F
// up, \U only beyond U+FFFF. Returns the bytes, or nullopt for a malformed form.
std::optional<std::string> Unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  const std::string_view body = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t pos = 0; pos < body.size();) {
    const char c = body[pos++];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (pos == body.size()) return std::nullopt;
    const char e = body[pos++];
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'x': {
        const auto byte = ReadHex(body, pos, 2);
        // Printable ASCII and DEL never take this form.
        if (!byte || (*byte >= 0x20 && *byte < 0x80)) return std::nullopt;
        out += static_cast<char>(*byte);
        break;
      }
      case 'u':
      case 'U': {
        const auto cp = ReadHex(body, pos, e == 'u' ? 4 : 8);
        if (!cp || *cp < 0x7F || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) {
          return std::nullopt;
        }
        if (e == 'U' && *cp <= 0xFFFF) return std::nullopt;
        tallyloom::fuzz::AppendUtf8(out, *cp);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

// No character of the quoted form is a control: C0, DEL, C1, and the line and paragraph
// separators, which some terminals and log readers take as line ends.
bool PrintableText(std::string_view q) {
  for (std::size_t i = 0; i < q.size();) {
    const auto d = DecodeUtf8At(q, i);
    if (d.length == 0) return false;
    const std::uint32_t cp = d.code_point;
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) return false;
    i += d.length;
  }
  return true;
}

// Bytes that need no escape at all come through unchanged.
bool PlainAscii(std::string_view input) {
  for (char c : input) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string quoted;
  tallyloom::AppendQuoted(quoted, input);
  FUZZ_CHECK(PrintableText(quoted));
  const std::optional<std::string> back = Unquote(quoted);
  FUZZ_CHECK(back.has_value() && *back == input);
  if (PlainAscii(input)) FUZZ_CHECK(quoted == "\"" + std::string(input) + "\"");
  // The form without quotes is the same text.
  std::string content;
  tallyloom::AppendQuotedContent(content, input);
  FUZZ_CHECK(quoted == "\"" + content + "\"");
  return 0;
}
