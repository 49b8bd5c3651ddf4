// ASCII character classes as the node's text and HTTP rules use them: one definition each.
#pragma once

#include <string>
#include <string_view>

namespace tallyloom {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

constexpr bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The value of a hexadecimal digit of either case, or -1.
constexpr int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool IsHexDigit(char c) { return HexValue(c) >= 0; }

// Space and horizontal tab only: HTTP's optional white space, and the blanks of the text files
// the snapshot reads.
constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// White space as the C library's isspace sees it in the "C" locale: space, \t, \n, \v, \f, \r.
constexpr bool IsWhiteSpace(char c) {
  return IsBlank(c) || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A tchar of HTTP tokens (RFC 9110 5.6.2).
constexpr bool IsTokenChar(char c) {
  return IsDigit(c) || IsAlpha(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// text without the blanks at its two ends.
constexpr std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// text without the white space at its two ends.
constexpr std::string_view TrimWhiteSpace(std::string_view text) {
  while (!text.empty() && IsWhiteSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsWhiteSpace(text.back())) text.remove_suffix(1);
  return text;
}

// ASCII letters change case; every other byte, UTF-8 included, stays as it is.
constexpr char ToLowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ToUpperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

inline void LowerAscii(std::string& text) {
  for (char& c : text) c = ToLowerAscii(c);
}

}  // namespace tallyloom
