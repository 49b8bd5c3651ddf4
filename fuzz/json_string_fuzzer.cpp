// Fuzz target: the record's JSON form. Whatever bytes the host gives, the body must be valid
// UTF-8 and valid JSON, HTML-safe, and decode back to the bytes (invalid ones as U+FFFD each).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "fuzz/utf8_oracle.h"
#include "server/sysinfo/json.h"
#include "server/sysinfo/sysinfo.h"

namespace {

using tallyloom::fuzz::AppendUtf8;
using tallyloom::fuzz::Sanitized;

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A strict JSON string reader (RFC 8259) starting at text[pos], a quotation mark. Returns the
// decoded text as UTF-8 and moves pos behind the closing mark; nullopt for anything a strict
// decoder would refuse, lone surrogate escapes included.
std::optional<std::string> ReadJsonString(std::string_view text, std::size_t& pos) {
  if (pos >= text.size() || text[pos] != '"') return std::nullopt;
  ++pos;
  std::string out;
  const auto read_hex4 = [&](std::uint32_t& value) {
    if (text.size() - pos < 4) return false;
    value = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = Hex(text[pos + k]);
      if (h < 0) return false;
      value = value * 16 + static_cast<std::uint32_t>(h);
    }
    pos += 4;
    return true;
  };
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c == '"') {
      ++pos;
      return out;
    }
    if (c < 0x20) return std::nullopt;
    if (c != '\\') {
      out += static_cast<char>(c);
      ++pos;
      continue;
    }
    if (++pos >= text.size()) return std::nullopt;
    const char e = text[pos++];
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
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
      case 'u': {
        std::uint32_t cp;
        if (!read_hex4(cp)) return std::nullopt;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low;
          if (text.substr(pos, 2) != "\\u") return std::nullopt;
          pos += 2;
          if (!read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return std::nullopt;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        AppendUtf8(out, cp);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

// The shape every escaped text must have: a quoted string with no byte a browser or a script
// parser could take for markup or a line end.
void CheckJsonString(std::string_view json, std::string_view input) {
  FUZZ_CHECK(tallyloom::fuzz::IsValidUtf8(json));
  FUZZ_CHECK(json.find_first_of("<>&") == std::string_view::npos);
  FUZZ_CHECK(json.find("\xE2\x80\xA8") == std::string_view::npos);
  FUZZ_CHECK(json.find("\xE2\x80\xA9") == std::string_view::npos);
  std::size_t pos = 0;
  const std::optional<std::string> decoded = ReadJsonString(json, pos);
  FUZZ_CHECK(decoded.has_value());
  FUZZ_CHECK(pos == json.size());
  FUZZ_CHECK(*decoded == Sanitized(input));
}

std::uint64_t Load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::string_view Take(std::string_view& rest, std::size_t n) {
  n = std::min(n, rest.size());
  const std::string_view piece = rest.substr(0, n);
  rest.remove_prefix(n);
  return piece;
}

// The whole record: five members in order, no whitespace, numbers in plain decimal.
void CheckRecord(const std::uint8_t* data, std::size_t size) {
  if (size < 18) return;
  tallyloom::server::SysInfo info;
  info.RAM = Load64(data + 2);
  info.Disk = Load64(data + 10);
  std::string_view rest(reinterpret_cast<const char*>(data) + 18, size - 18);
  info.Hostname = Take(rest, data[0]);
  info.Platform = Take(rest, data[1]);
  info.CPU = rest;

  std::string json;
  tallyloom::server::AppendJson(json, info);
  FUZZ_CHECK(tallyloom::fuzz::IsValidUtf8(json));
  std::size_t pos = 0;
  const auto expect = [&](std::string_view literal) {
    FUZZ_CHECK(json.substr(pos, literal.size()) == literal);
    pos += literal.size();
  };
  const auto text_member = [&](std::string_view key, const std::string& value) {
    expect(key);
    const std::optional<std::string> decoded = ReadJsonString(json, pos);
    FUZZ_CHECK(decoded.has_value() && *decoded == Sanitized(value));
  };
  text_member("{\"Hostname\":", info.Hostname);
  text_member(",\"Platform\":", info.Platform);
  text_member(",\"CPU\":", info.CPU);
  expect(",\"RAM\":");
  expect(std::to_string(info.RAM));
  expect(",\"Disk\":");
  expect(std::to_string(info.Disk));
  expect("}");
  FUZZ_CHECK(pos == json.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string json;
  tallyloom::server::AppendJsonString(json, input);
  CheckJsonString(json, input);
  // Appending must not depend on what the buffer held before.
  std::string prefixed = "x";
  tallyloom::server::AppendJsonString(prefixed, input);
  FUZZ_CHECK(std::string_view(prefixed).substr(1) == json);
  CheckRecord(data, size);
  return 0;
}
