// Where a request is sent: its target's form, path (percent-decoded) and query (as received),
// and the Host field's value.
#pragma once

#include <string>
#include <string_view>

namespace tallyloom::server {

// A target split into its parts. Views point into the text given to SplitTarget.
struct TargetParts {
  std::string_view prefix;    // "scheme://authority" of an absolute-form target, else empty
  std::string_view raw_path;  // still percent-encoded; "*" for the asterisk form
  bool has_query = false;
  std::string_view query;  // after the first '?', exactly as received
};

// Accepts the origin form ("/p?q"), the absolute form ("http://host/p?q", whose path may be
// empty, and whose authority must be a valid Host value naming a host for http and https) and
// the asterisk form ("*"). Anything else is not a target we can route: false.
bool SplitTarget(std::string_view target, TargetParts& parts);

// Percent-decodes a path into out (cleared first). Every "%XY" must have two hexadecimal digits;
// a stray '%' makes the target unreadable (false). '+' stays '+': it has no meaning in a path.
bool PercentDecodePath(std::string_view raw, std::string& out);
// True when PercentDecodePath would succeed, without decoding.
bool IsPercentDecodable(std::string_view raw);

// True for a Host field value that RFC 9112 3.2 accepts: empty, or uri-host [ ":" port ] with
// uri-host an IP literal in brackets (IPv6 or IPvFuture) or a reg-name of RFC 3986 (letters,
// digits, "-._~!$&'()*+,;=" and percent escapes; an IPv4 address is one). Also an IPv6 address
// without its brackets, alone or followed by ":" port ("::1", "::1:8088"), as real clients
// write it; an unbracketed value with two colons or more is read only that way.
bool IsValidHost(std::string_view value);

}  // namespace tallyloom::server
