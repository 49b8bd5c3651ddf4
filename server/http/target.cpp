// Splitting and decoding request targets.
#include "server/http/target.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "support/ascii.h"

namespace tallyloom::server {
namespace {

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then "://". Returns the length of
// "scheme://", or 0 when the target does not start that way.
std::size_t SchemePrefixLength(std::string_view target) {
  if (target.empty() || !IsAlpha(target[0])) return 0;
  std::size_t i = 1;
  while (i < target.size() && (IsAlpha(target[i]) || IsDigit(target[i]) || target[i] == '+' ||
                               target[i] == '-' || target[i] == '.')) {
    ++i;
  }
  if (target.substr(i, 3) != "://") return 0;
  return i + 3;
}

// Schemes are case-insensitive (RFC 3986 3.1).
bool IsHttpScheme(std::string_view scheme) {
  const auto same = [scheme](std::string_view name) {
    return std::equal(scheme.begin(), scheme.end(), name.begin(), name.end(),
                      [](char a, char b) { return ToLowerAscii(a) == b; });
  };
  return same("http") || same("https");
}

void SplitQuery(std::string_view rest, TargetParts& parts) {
  const std::size_t q = rest.find('?');
  if (q == std::string_view::npos) {
    parts.raw_path = rest;
    return;
  }
  parts.raw_path = rest.substr(0, q);
  parts.has_query = true;
  parts.query = rest.substr(q + 1);
}

bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool IsSubDelimiter(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// reg-name = *( unreserved / pct-encoded / sub-delims )
bool IsRegName(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return false;
      if (!IsHexDigit(text[i + 1]) || !IsHexDigit(text[i + 2])) return false;
      i += 2;
    } else if (!IsUnreserved(c) && !IsSubDelimiter(c)) {
      return false;
    }
  }
  return true;
}

bool IsIpv6Address(std::string_view text) {
  constexpr std::size_t kLongestIpv6 = 45;  // INET6_ADDRSTRLEN without the NUL
  // inet_pton reads up to the first NUL: "::" and a NUL would pass for "::". No address holds one.
  if (text.size() > kLongestIpv6 || text.find('\0') != std::string_view::npos) return false;
  const std::string terminated(text);
  in6_addr address{};
  return ::inet_pton(AF_INET6, terminated.c_str(), &address) == 1;
}

// IP-literal without its brackets: IPv6address / IPvFuture.
bool IsIpLiteral(std::string_view inside) {
  if (!inside.empty() && (inside[0] == 'v' || inside[0] == 'V')) {
    // IPvFuture = "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
    std::size_t i = 1;
    while (i < inside.size() && IsHexDigit(inside[i])) ++i;
    if (i == 1 || i >= inside.size() || inside[i] != '.' || i + 1 == inside.size()) return false;
    for (++i; i < inside.size(); ++i) {
      const char c = inside[i];
      if (!IsUnreserved(c) && !IsSubDelimiter(c) && c != ':') return false;
    }
    return true;
  }
  return IsIpv6Address(inside);
}

bool IsPort(std::string_view text) {
  for (const char c : text) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// The host of a valid authority: all of it but a ":port" behind.
std::string_view HostOf(std::string_view authority) {
  if (!authority.empty() && authority[0] == '[')
    return authority.substr(0, authority.find(']') + 1);
  return authority.substr(0, authority.find(':'));
}

// RFC 3986 wants an IPv6 address in brackets, but some clients leave them out of the Host field
// (h2load writes "::1:8088"). Such a value has two colons at least, which no valid authority has
// outside brackets; the port, when there is one, follows the last colon.
bool IsUnbracketedIpv6Host(std::string_view value) {
  if (std::count(value.begin(), value.end(), ':') < 2) return false;
  if (IsIpv6Address(value)) return true;
  const std::size_t colon = value.rfind(':');
  return IsPort(value.substr(colon + 1)) && IsIpv6Address(value.substr(0, colon));
}

// uri-host [ ":" port ], as RFC 3986 writes an authority without user information.
bool IsValidAuthority(std::string_view value) {
  if (!value.empty() && value[0] == '[') {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos || !IsIpLiteral(value.substr(1, close - 1))) return false;
    const std::string_view rest = value.substr(close + 1);
    return rest.empty() || (rest[0] == ':' && IsPort(rest.substr(1)));
  }
  const std::size_t colon = value.find(':');
  if (colon == std::string_view::npos) return IsRegName(value);
  return IsRegName(value.substr(0, colon)) && IsPort(value.substr(colon + 1));
}

}  // namespace

bool IsValidHost(std::string_view value) {
  return IsValidAuthority(value) || IsUnbracketedIpv6Host(value);
}

bool SplitTarget(std::string_view target, TargetParts& parts) {
  parts = TargetParts{};
  if (target == "*") {
    parts.raw_path = target;
    return true;
  }
  if (!target.empty() && target[0] == '/') {
    SplitQuery(target, parts);
    return true;
  }
  const std::size_t scheme = SchemePrefixLength(target);
  if (scheme == 0) return false;
  const std::size_t authority_end = target.find_first_of("/?", scheme);
  const std::size_t split = authority_end == std::string_view::npos ? target.size() : authority_end;
  // The authority takes the place of the Host field (RFC 9112 3.2.2), so it is held to the same
  // rule as RFC 3986 writes it (in a URI an IPv6 address has brackets, or its port could not be
  // told apart); an http URI must name a host (RFC 9110 4.2.1), and user information is no host.
  const std::string_view authority = target.substr(scheme, split - scheme);
  if (!IsValidAuthority(authority)) return false;
  if (IsHttpScheme(target.substr(0, scheme - 3)) && HostOf(authority).empty()) return false;
  parts.prefix = target.substr(0, split);
  SplitQuery(target.substr(split), parts);
  return true;
}

namespace {

// Hands the text of raw between escapes, and each escape's byte, to append in order. False at a
// '%' that does not start two hexadecimal digits.
template <typename Append>
bool DecodeEscapes(std::string_view raw, Append append) {
  for (;;) {
    // The text up to the next escape goes in one piece: most paths have none.
    const std::size_t escape = raw.find('%');
    append(raw.substr(0, escape));
    if (escape == std::string_view::npos) return true;
    if (escape + 2 >= raw.size()) return false;
    const int hi = HexValue(raw[escape + 1]);
    const int lo = HexValue(raw[escape + 2]);
    if (hi < 0 || lo < 0) return false;
    const char byte = static_cast<char>(hi * 16 + lo);
    append(std::string_view(&byte, 1));
    raw.remove_prefix(escape + 3);
  }
}

}  // namespace

bool PercentDecodePath(std::string_view raw, std::string& out) {
  out.clear();
  return DecodeEscapes(raw, [&out](std::string_view text) { out += text; });
}

bool IsPercentDecodable(std::string_view raw) {
  return DecodeEscapes(raw, [](std::string_view) {});
}

}  // namespace tallyloom::server
