// JSON string escaping for the record's wire form.
#include "server/sysinfo/json.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/utf8.h"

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

}  // namespace

void AppendJsonString(std::string& out, std::string_view bytes) {
  out.reserve(out.size() + bytes.size() + 2);
  out += '"';
  std::size_t run_start = 0;  // start of bytes waiting to be copied unchanged
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    // The snapshot's texts are mostly ASCII: the hint keeps that path inside the loop.
    if (c < 0x80) [[likely]] {
      const AsciiEscape& escape = kAsciiEscapes[c];
      if (escape.size != 0) {
        out.append(bytes.data() + run_start, i - run_start);
        out.append(escape.text, escape.size);
        run_start = i + 1;
      }
      ++i;
      continue;
    }
    const Utf8Char decoded = DecodeUtf8(bytes.substr(i));
    // U+2028 and U+2029 end lines in some script parsers, so they go escaped.
    const bool separator = decoded.code_point == 0x2028 || decoded.code_point == 0x2029;
    if (decoded.length != 0 && !separator) {
      i += decoded.length;
      continue;
    }
    out.append(bytes.data() + run_start, i - run_start);
    if (separator) {
      out += decoded.code_point == 0x2028 ? "\\u2028" : "\\u2029";
      i += decoded.length;
    } else {
      out += kReplacement;
      ++i;
    }
    run_start = i;
  }
  out.append(bytes.data() + run_start, bytes.size() - run_start);
  out += '"';
}

}  // namespace tallyloom::server
