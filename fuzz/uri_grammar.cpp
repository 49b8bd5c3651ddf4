// RFC 3986's host and target grammar, rule by rule (names as in its appendix A).
#include "fuzz/uri_grammar.h"

#include <cstddef>
#include <string_view>

namespace tallyloom::fuzz {
namespace {

// Matches strings against the grammar by descent: a rule takes a view, answers for the whole of
// it, and cuts it at delimiters to hand the pieces to smaller rules. IsValidHost enters at
// HostAndPort, which tells a bracketed literal from a name; MatchesForm picks PathAndQuery,
// AbsoluteUri or HostAndPort by the form. No state is kept between calls, so the order of calls
// does not matter.
constexpr std::size_t npos = std::string_view::npos;

bool Alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool HexDigit(char c) { return Digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool Unreserved(char c) {
  return Alpha(c) || Digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool SubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != npos; }

// Compares without regard to ASCII case by folding s only, so `lower` must already be in lower
// case. 'A' (65) plus 32 gives 'a' (97); bytes outside A-Z are compared as they are.
bool Lower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] + 32) : s[i];
    if (c != lower[i]) return false;
  }
  return true;
}

// s made only of `allowed` characters and pct-encoded triplets ("%" HEXDIG HEXDIG); a '%' that
// `allowed` takes needs no digits.
template <typename Allowed>
bool CharsOrEscapes(std::string_view s, Allowed allowed) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && !allowed('%')) {
      // Both digits must lie inside s: "%4" fails since 0 + 2 >= 2, while "%41" goes on to the
      // digit checks. The bound is tested first, so s[i + 1] and s[i + 2] are never read past the
      // end.
      if (i + 2 >= s.size() || !HexDigit(s[i + 1]) || !HexDigit(s[i + 2])) return false;
      // Skips the two digits; the loop's ++i then steps past the triplet.
      i += 2;
    } else if (!allowed(s[i])) {
      return false;
    }
  }
  return true;
}

bool RegName(std::string_view s) {
  return CharsOrEscapes(s, [](char c) { return Unreserved(c) || SubDelim(c); });
}

// The grammar's port is any run of digits, so an empty one passes ("h:") and no numeric limit
// applies ("h:99999").
bool Port(std::string_view s) {
  for (const char c : s) {
    if (!Digit(c)) return false;
  }
  return true;
}

// dec-octet: 0-255 without leading zeros.
bool DecOctet(std::string_view s) {
  if (s.empty() || s.size() > 3) return false;
  for (const char c : s) {
    if (!Digit(c)) return false;
  }
  if (s.size() > 1 && s[0] == '0') return false;
  // Three digits compare as text in the same order as by value, so "255" passes and "256" fails
  // without a conversion. Shorter octets are at most 99.
  return s.size() < 3 || s < "256";
}

bool IPv4Address(std::string_view s) {
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = s.find('.');
    // The first three parts need a dot after them and the fourth must have none, so both "1.2.3"
    // (no dot at part 2) and "1.2.3.4.5" (a dot at part 3) fail here.
    if ((part < 3) == (dot == npos)) return false;
    if (!DecOctet(s.substr(0, dot))) return false;
    s.remove_prefix(part < 3 ? dot + 1 : s.size());
  }
  return true;
}

bool H16(std::string_view s) {
  if (s.empty() || s.size() > 4) return false;
  for (const char c : s) {
    if (!HexDigit(c)) return false;
  }
  return true;
}

// Groups separated by ':', counted in 16-bit pieces (an IPv4 address, allowed last only, is
// two). nullopt-like -1 when a group is malformed; an empty s has no groups.
int Pieces(std::string_view s, bool ipv4_may_end) {
  if (s.empty()) return 0;
  int pieces = 0;
  for (;;) {
    const std::size_t colon = s.find(':');
    const std::string_view group = s.substr(0, colon);
    // Only the last group can be an IPv4 address, as no colon follows it. Elsewhere, or when
    // ipv4_may_end is false, a dotted group falls through to H16, which refuses the dot.
    if (colon == npos && ipv4_may_end && group.find('.') != npos) {
      return IPv4Address(group) ? pieces + 2 : -1;
    }
    // An empty group fails here, which rejects a leading, trailing or lone colon: "1:" yields "1"
    // and then "".
    if (!H16(group)) return -1;
    ++pieces;
    if (colon == npos) return pieces;
    s.remove_prefix(colon + 1);
  }
}

bool IPv6Address(std::string_view s) {
  const std::size_t gap = s.find("::");
  if (gap == npos) return Pieces(s, true) == 8;
  const std::string_view left = s.substr(0, gap);
  const std::string_view right = s.substr(gap + 2);
  // A second "::" would leave the lengths of the two gaps ambiguous. The left side needs no such
  // test, since gap is the first occurrence.
  if (right.find("::") != npos) return false;
  // An IPv4 address on the left would stand before the gap and not at the end of the address, so
  // it is not allowed there.
  const int l = Pieces(left, false);
  const int r = Pieces(right, true);
  // The gap stands for at least one zero piece, hence 7 and not 8. "::" gives 0 + 0 and "1::2"
  // gives 1 + 1; eight written pieces around a gap are too many. The sign tests keep a -1 from
  // being hidden in the sum.
  return l >= 0 && r >= 0 && l + r <= 7;
}

// IPvFuture = "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool IPvFuture(std::string_view s) {
  // The shortest match has four characters, such as "v1.a". Literal letters in the RFC's grammar
  // notation match in either case, so 'V' is taken too.
  if (s.size() < 4 || (s[0] != 'v' && s[0] != 'V')) return false;
  std::size_t i = 1;
  while (i < s.size() && HexDigit(s[i])) ++i;
  // Refuses a version without digits (i still 1), a missing dot, and nothing after the dot.
  if (i == 1 || i >= s.size() || s[i] != '.' || i + 1 == s.size()) return false;
  for (++i; i < s.size(); ++i) {
    if (!Unreserved(s[i]) && !SubDelim(s[i]) && s[i] != ':') return false;
  }
  return true;
}

// host [ ":" port ], the host an IP-literal, an IPv4 address or a reg-name (which covers IPv4
// addresses: they are checked no further, as a reg-name of digits and dots is valid anyway).
bool HostAndPort(std::string_view s, bool& empty_host) {
  std::string_view host = s;
  std::string_view rest;
  if (!s.empty() && s[0] == '[') {
    const std::size_t close = s.find(']');
    if (close == npos) return false;
    const std::string_view literal = s.substr(1, close - 1);
    if (!IPv6Address(literal) && !IPvFuture(literal)) return false;
    host = s.substr(0, close + 1);
    rest = s.substr(close + 1);
  } else {
    // A name cannot hold a colon, so the first one ends it. An unbracketed "::1" therefore becomes
    // an empty host with ":1" as its port, which Port refuses.
    const std::size_t colon = s.find(':');
    host = s.substr(0, colon);
    if (!RegName(host)) return false;
    rest = colon == npos ? std::string_view() : s.substr(colon);
  }
  // Set only once the host part has matched; the port may still fail after this, so callers look
  // at the result first.
  empty_host = host.empty();
  if (rest.empty()) return true;
  return rest[0] == ':' && Port(rest.substr(1));
}

bool PathChar(char c) { return Unreserved(c) || SubDelim(c) || c == ':' || c == '@'; }

// *( pchar / "/" ), and the query after a '?': *( pchar / "/" / "?" ). With stray, any other
// visible byte or obs-text passes too, and a '%' that starts no escape.
bool PathAndQuery(std::string_view s, bool stray) {
  // The cast matters where char is signed: obs-text bytes from 0x80 up would otherwise be negative
  // and fail the comparison. Space, controls and DEL stay refused even with stray. As '%' (0x25)
  // passes here, CharsOrEscapes then asks for no digits after it.
  const auto other = [stray](char c) {
    return stray && (static_cast<unsigned char>(c) > 0x20 && c != 0x7F);
  };
  // The first '?' ends the path; later ones belong to the query, so "/a?b?c" has the query "b?c".
  const std::size_t q = s.find('?');
  if (!CharsOrEscapes(s.substr(0, q),
                      [&](char c) { return PathChar(c) || c == '/' || other(c); })) {
    return false;
  }
  if (q == npos) return true;
  return CharsOrEscapes(s.substr(q + 1),
                        [&](char c) { return PathChar(c) || c == '/' || c == '?' || other(c); });
}

// absolute-URI = scheme ":" hier-part [ "?" query ]
bool AbsoluteUri(std::string_view s, bool stray) {
  if (s.empty() || !Alpha(s[0])) return false;
  std::size_t i = 1;
  while (i < s.size() &&
         (Alpha(s[i]) || Digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) {
    ++i;
  }
  if (i == s.size() || s[i] != ':') return false;
  const std::string_view scheme = s.substr(0, i);
  const bool http = Lower(scheme, "http") || Lower(scheme, "https");
  std::string_view rest = s.substr(i + 1);
  // Without "//" there is no authority, and the rest is a bare path: "h:80" is scheme "h" with
  // path "80". http and https need a host, so they fail here.
  if (rest.substr(0, 2) != "//") return !http && PathAndQuery(rest, stray);
  rest.remove_prefix(2);
  const std::size_t authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  const std::size_t at = authority.rfind('@');
  if (at != npos) {
    if (http) return false;
    const std::string_view userinfo = authority.substr(0, at);
    if (!CharsOrEscapes(userinfo,
                        [](char c) { return Unreserved(c) || SubDelim(c) || c == ':'; })) {
      return false;
    }
    authority.remove_prefix(at + 1);
  }
  bool empty_host = false;
  if (!HostAndPort(authority, empty_host) || (http && empty_host)) return false;
  return authority_end == npos || PathAndQuery(rest.substr(authority_end), stray);
}

}  // namespace

bool IsTokenChar(char c) {
  return Alpha(c) || Digit(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool IsTargetChar(char c) {
  return Unreserved(c) || SubDelim(c) || std::string_view(":/?@%[]").find(c) != npos;
}

bool IsValidHost(std::string_view value) {
  bool empty_host = false;
  return HostAndPort(value, empty_host);
}

bool IsAcceptedHostField(std::string_view value) {
  // The whole value is tried as an address before a port is split off: "::1:8088" is already a
  // valid address, 8088 being read as its last group.
  if (IsValidHost(value) || IPv6Address(value)) return true;
  const std::size_t colon = value.rfind(':');
  // Reached when the value as a whole is no address, as in "::1:80880", whose last group is too
  // long: it splits into "::1" and port "80880".
  return colon != npos && Port(value.substr(colon + 1)) && IPv6Address(value.substr(0, colon));
}

bool MatchesForm(TargetForm form, std::string_view target, bool stray) {
  switch (form) {
    case TargetForm::kOrigin:
      return !target.empty() && target[0] == '/' && PathAndQuery(target, stray);
    case TargetForm::kAbsolute:
      return AbsoluteUri(target, stray);
    case TargetForm::kAuthority: {
      // authority-form = uri-host ":" port: the port is required.
      bool empty_host = false;
      const std::size_t colon = target.rfind(':');
      const std::size_t bracket = target.rfind(']');
      // The last colon must come after any bracket, since those inside "[::1]" separate groups and
      // mark no port.
      return colon != npos && (bracket == npos || colon > bracket) &&
             HostAndPort(target, empty_host);
    }
    case TargetForm::kAsterisk:
      return target == "*";
  }
  return false;
}

}  // namespace tallyloom::fuzz
