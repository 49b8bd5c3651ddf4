// Fuzz target: request-target decoding and the routing decision. Byte 0 picks the method, the
// rest is the target. The target's parts and decoded path are compared with a reading of the
// target written here on its own, and a request carrying it must get exactly the answer the
// routing rules give: the route, the trailing-slash redirect (its Location and body decoded back
// to the target they escape), OPTIONS "*", or not found.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_router.h"
#include "fuzz/uri_grammar.h"
#include "server/http/request_reader.h"
#include "server/http/response.h"
#include "server/http/target.h"

namespace {

using tallyloom::server::RequestReader;
constexpr std::size_t npos = std::string_view::npos;

struct Reading {
  std::string_view prefix;
  std::string_view raw_path;
  std::optional<std::string_view> query;
  std::optional<std::string> path;  // nullopt: a '%' without two hex digits
};

bool Alpha(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }
int Hex(char c) {
  if (Digit(c)) return c - '0';
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}

// RFC 9112 section 3.2: origin form "/p?q", absolute form "scheme://authority/p?q" (path may be
// empty), asterisk form "*". nullopt for anything else.
std::optional<Reading> Read(std::string_view target) {
  Reading r;
  std::string_view rest = target;
  if (target != "*" && (target.empty() || target[0] != '/')) {
    std::size_t i = 0;
    if (target.empty() || !Alpha(target[0])) return std::nullopt;
    while (i < target.size() && (Alpha(target[i]) || Digit(target[i]) || target[i] == '+' ||
                                 target[i] == '-' || target[i] == '.')) {
      ++i;
    }
    if (target.substr(i, 3) != "://") return std::nullopt;
    const std::size_t end = std::min(target.find_first_of("/?", i + 3), target.size());
    // The authority stands for Host, and an http URI names a host (RFC 9110 4.2.1).
    const std::string_view authority = target.substr(i + 3, end - i - 3);
    std::string scheme(target.substr(0, i));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!tallyloom::fuzz::IsValidHost(authority)) return std::nullopt;
    const std::string_view host =
        authority.substr(0, !authority.empty() && authority[0] == '[' ? authority.find(']') + 1
                                                                      : authority.find(':'));
    if (host.empty() && (scheme == "http" || scheme == "https")) return std::nullopt;
    r.prefix = target.substr(0, end);
    rest = target.substr(end);
  }
  const std::size_t q = rest.find('?');
  r.raw_path = rest.substr(0, q);
  if (q != npos) r.query = rest.substr(q + 1);
  std::string decoded;
  for (std::size_t i = 0; i < r.raw_path.size(); ++i) {
    if (r.raw_path[i] != '%') {
      decoded += r.raw_path[i];
      continue;
    }
    if (r.raw_path.size() - i < 3 || Hex(r.raw_path[i + 1]) < 0 || Hex(r.raw_path[i + 2]) < 0) {
      return r;
    }
    decoded += static_cast<char>(Hex(r.raw_path[i + 1]) * 16 + Hex(r.raw_path[i + 2]));
    i += 2;
  }
  r.path = std::move(decoded);
  return r;
}

// The Location escaping writes each byte from 0x80 up as a lower-case "%hh" and leaves every
// other byte alone. Decoding just those escapes, in the Location and in the target alike, must
// then give one text; with the lengths and the Location's bytes checked too, no other escaping
// passes.
std::string DecodeHighEscapes(std::string_view text) {
  const auto lower_hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int hi = i + 2 < text.size() && text[i] == '%' ? lower_hex(text[i + 1]) : -1;
    const int lo = hi >= 8 ? lower_hex(text[i + 2]) : -1;
    if (lo < 0) {
      out += text[i];
      continue;
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

void CheckLocation(std::string_view location, std::string_view target) {
  std::size_t high_bytes = 0;
  for (const char c : target) high_bytes += static_cast<unsigned char>(c) >= 0x80;
  for (const char c : location) FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80);
  FUZZ_CHECK(location.size() == target.size() + 2 * high_bytes);
  FUZZ_CHECK(DecodeHighEscapes(location) == DecodeHighEscapes(target));
}

// The link's text holds no raw & < > " or ', and its entities decode back to the target.
void CheckHtml(std::string_view html, std::string_view target) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#34;", '"'}, {"&#39;", '\''}};
  std::string decoded;
  for (std::size_t i = 0; i < html.size();) {
    FUZZ_CHECK(std::string_view("<>\"'").find(html[i]) == npos);
    if (html[i] != '&') {
      decoded += html[i++];
      continue;
    }
    bool known = false;
    for (const auto& [entity, c] : kEntities) {
      if (html.substr(i, entity.size()) == entity) {
        decoded += c;
        i += entity.size();
        known = true;
        break;
      }
    }
    FUZZ_CHECK(known);
  }
  FUZZ_CHECK(decoded == target);
}

void CheckParts(std::string_view target) {
  tallyloom::server::TargetParts parts;
  const bool split = tallyloom::server::SplitTarget(target, parts);
  const std::optional<Reading> want = Read(target);
  FUZZ_CHECK(split == want.has_value());
  if (!split) return;
  FUZZ_CHECK(parts.prefix == want->prefix);
  FUZZ_CHECK(parts.raw_path == want->raw_path);
  FUZZ_CHECK(parts.has_query == want->query.has_value());
  if (want->query) FUZZ_CHECK(parts.query == *want->query);
  std::string path;
  const bool decoded = tallyloom::server::PercentDecodePath(parts.raw_path, path);
  FUZZ_CHECK(decoded == want->path.has_value());
  if (decoded) FUZZ_CHECK(path == *want->path);
}

// The status code and the value of one header of an answer.
int StatusOf(std::string_view answer) { return std::stoi(std::string(answer.substr(9, 3))); }

std::optional<std::string_view> HeaderOf(std::string_view answer, std::string_view name) {
  const std::string key = "\r\n" + std::string(name) + ": ";
  const std::size_t at = answer.find(key);
  if (at == npos || at > answer.find("\r\n\r\n")) return std::nullopt;
  const std::size_t value = at + key.size();
  return answer.substr(value, answer.find("\r\n", value) - value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "OPTIONS", "get", "PUT"};
  const std::string_view method = kMethods[data[0] % std::size(kMethods)];
  const std::string_view target(reinterpret_cast<const char*>(data) + 1, size - 1);
  CheckParts(target);
  // A space or a line end would end the target and make some other request of it.
  if (target.find_first_of(" \r\n") != npos) return 0;

  const std::string request =
      std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: n\r\n\r\n";
  RequestReader reader;
  reader.Begin();
  std::size_t used = 0;
  const RequestReader::Event event = reader.Feed(request, used);
  if (event != RequestReader::Event::kRequest) {
    FUZZ_CHECK(event == RequestReader::Event::kRefused && reader.refusal().status == 400);
    return 0;
  }
  FUZZ_CHECK(used == request.size());
  const std::optional<Reading> want = Read(target);
  // The reader only passes a target that can be routed.
  FUZZ_CHECK(want.has_value() && want->path.has_value());
  FUZZ_CHECK(reader.head().path == *want->path);

  tallyloom::server::ResponseBuffers buffers;
  const std::string whole = tallyloom::fuzz::RouteWhole(reader.head(), buffers);
  const std::string_view answer = whole;
  const int status = StatusOf(answer);
  const std::string_view body = answer.substr(answer.find("\r\n\r\n") + 4);
  const bool get = method == "GET";
  if (method == "OPTIONS" && target == "*") {
    FUZZ_CHECK(status == 200 && body.empty());
  } else if (get && *want->path == "/server_info") {
    FUZZ_CHECK(status == 200);
  } else if (get && *want->path == "/server_info/") {
    std::string redirected = std::string(want->prefix) + "/server_info";
    if (want->query) redirected += "?" + std::string(*want->query);
    FUZZ_CHECK(status == 301);
    const std::optional<std::string_view> location = HeaderOf(answer, "Location");
    FUZZ_CHECK(location.has_value());
    CheckLocation(*location, redirected);
    constexpr std::string_view kBefore = "<a href=\"";
    constexpr std::string_view kAfter = "\">Moved Permanently</a>.\n\n";
    FUZZ_CHECK(body.starts_with(kBefore) && body.ends_with(kAfter) &&
               body.size() >= kBefore.size() + kAfter.size());
    CheckHtml(body.substr(kBefore.size(), body.size() - kBefore.size() - kAfter.size()),
              redirected);
  } else {
    FUZZ_CHECK(status == 404);
    FUZZ_CHECK(body == (method == "HEAD" ? "" : "404 page not found"));
  }
  return 0;
}
