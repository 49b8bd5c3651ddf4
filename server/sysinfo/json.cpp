// JSON string escaping and number writing for the record's wire form.
#include "server/sysinfo/json.h"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace tallyloom::server {
namespace {

// How each ASCII byte is written when it can't stand for itself; size 0: it can.
struct AsciiEscape {
  char text[6] = {};
  std::uint8_t size = 0;
};

constexpr std::array<AsciiEscape, 128> kAsciiEscapes = [] {
  std::array<AsciiEscape, 128> table{};
  constexpr char kHex[] = "0123456789abcdef";
  auto set = [&table](unsigned char c, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) table[c].text[i] = text[i];
    table[c].size = static_cast<std::uint8_t>(text.size());
  };
  for (unsigned char c = 0; c < 0x20; ++c) {
    const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
    set(c, std::string_view(u, sizeof u));
  }
  set('"', "\\\"");
  set('\\', "\\\\");
  set('\n', "\\n");
  set('\r', "\\r");
  set('\t', "\\t");
  // HTML-safe: the body may be pasted into a page.
  set('<', "\\u003c");
  set('>', "\\u003e");
  set('&', "\\u0026");
  return table;
}();

constexpr std::string_view kReplacement = "\\ufffd";

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence starting at s[0] (a byte >= 0x80), or 0 when none starts.
std::size_t ValidSequenceLength(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = 0;
  // Bounds of the second byte narrow what the lead allows: no overlongs, surrogates or > U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (!IsContinuation(static_cast<unsigned char>(s[i]))) return 0;
  }
  return len;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view bytes) {
  out.reserve(out.size() + bytes.size() + 2);
  out += '"';
  std::size_t run_start = 0;  // start of bytes waiting to be copied unchanged
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      const AsciiEscape& escape = kAsciiEscapes[c];
      if (escape.size != 0) {
        out.append(bytes.data() + run_start, i - run_start);
        out.append(escape.text, escape.size);
        run_start = i + 1;
      }
      ++i;
      continue;
    }
    const std::size_t len = ValidSequenceLength(bytes.substr(i));
    // U+2028 and U+2029 (E2 80 A8/A9) end lines in some script parsers, so they go escaped.
    const bool separator = len == 3 && c == 0xE2 && bytes[i + 1] == '\x80' &&
                           (bytes[i + 2] == '\xA8' || bytes[i + 2] == '\xA9');
    if (len != 0 && !separator) {
      i += len;
      continue;
    }
    out.append(bytes.data() + run_start, i - run_start);
    if (separator) {
      out += bytes[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 3;
    } else {
      out += kReplacement;
      ++i;
    }
    run_start = i;
  }
  out.append(bytes.data() + run_start, bytes.size() - run_start);
  out += '"';
}

void AppendJsonUint(std::string& out, std::uint64_t value) {
  char digits[std::numeric_limits<std::uint64_t>::digits10 + 1];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;  // 20 places always suffice for a 64-bit value
  out.append(digits, end);
}

}  // namespace tallyloom::server
