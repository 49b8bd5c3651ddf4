// RFC 3986's grammar for the parts of a request that name a host or a resource: the Host field
// value and the four forms of request-target (RFC 9112 sections 3.2 and 3.2.1 to 3.2.4). Written
// from the RFCs for the strict framer, independent of the service's own target reading.
#pragma once

#include <string_view>

namespace tallyloom::fuzz {

// RFC 9110 section 5.6.2: the characters of a token (methods, field names, codings).
bool IsTokenChar(char c);
bool IsToken(std::string_view s);

// A byte that may appear somewhere in some form of request-target. Any other byte makes the
// request line invalid as soon as it is seen.
bool IsTargetChar(char c);

// Host = uri-host [ ":" port ] (RFC 9112 section 3.2), uri-host being an IP-literal (IPv6 or
// IPvFuture in brackets), an IPv4 address or a reg-name, which may be empty. value has no
// surrounding whitespace.
bool IsValidHost(std::string_view value);

// What the service takes as a Host field value: IsValidHost, or an IPv6address without its
// brackets, alone or followed by ":" port, as some real clients write it ("::1:8088").
bool IsAcceptedHostField(std::string_view value);

enum class TargetForm { kOrigin, kAbsolute, kAuthority, kAsterisk };

// Whether target matches the grammar of form. Which forms a method may use is the caller's rule
// ("h:80" is both an authority and an absolute URI of the scheme "h"). An absolute-form target
// of the "http" or "https" scheme must also have a host and no userinfo (RFC 9110 sections
// 4.2.1 and 4.2.4). With stray, a path or query may hold any visible byte or obs-text,
// and a '%' that starts no escape.
bool MatchesForm(TargetForm form, std::string_view target, bool stray = false);

}  // namespace tallyloom::fuzz
