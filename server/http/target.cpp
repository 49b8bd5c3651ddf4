// Splitting and decoding request targets.
#include "server/http/target.h"

namespace tallyloom::server {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

}  // namespace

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
  parts.prefix = target.substr(0, split);
  SplitQuery(target.substr(split), parts);
  return true;
}

bool PercentDecodePath(std::string_view raw, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 2 >= raw.size()) return false;
    const int hi = HexValue(raw[i + 1]);
    const int lo = HexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

}  // namespace tallyloom::server
