// The os-release "ID=" reader.
#include "server/sysinfo/os_release.h"

#include <optional>

#include "support/ascii.h"

namespace tallyloom::server {
namespace {

// Expects v to begin just after the opening quote. Whatever follows the closing quote on the line
// is ignored.
std::optional<std::string> DoubleQuoted(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '"') return out;
    // A backslash before any other character is kept as text, so \n stays two characters.
    if (c == '\\' && i + 1 < v.size()) {
      const char next = v[i + 1];
      if (next == '"' || next == '\\' || next == '$' || next == '`') {
        out += next;
        // Steps over the escaped character, so that an escaped quote doesn't end the value: a\"b"
        // gives a"b.
        ++i;
        continue;
      }
    }
    out += c;
  }
  return std::nullopt;
}

std::optional<std::string> SingleQuoted(std::string_view v) {
  const std::size_t close = v.find('\'');
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(v.substr(0, close));
}

// Blanks are cut from the end only; those right after the equals sign stay in the value.
std::string Bare(std::string_view v) {
  while (!v.empty() && (IsBlank(v.back()) || v.back() == '\r')) v.remove_suffix(1);
  return std::string(v);
}

}  // namespace

std::string ParseOsReleaseId(std::string_view text) {
  constexpr std::string_view kKey = "ID=";
  std::string id;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // On a last line without a newline, npos + 1 would wrap to 0, remove nothing and loop forever.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);

    while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    // The key must open the line, so VERSION_ID= doesn't match.
    if (!line.starts_with(kKey)) continue;
    const std::string_view value = line.substr(kKey.size());
    if (value.starts_with('"')) {
      // With the closing quote missing, id keeps what an earlier line gave it.
      if (auto v = DoubleQuoted(value.substr(1))) id = std::move(*v);
    } else if (value.starts_with('\'')) {
      if (auto v = SingleQuoted(value.substr(1))) id = std::move(*v);
    } else {
      id = Bare(value);
    }
  }
  return id;
}

}  // namespace tallyloom::server
