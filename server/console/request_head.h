// The request head as a failure report shows it, credentials masked.
#pragma once

#include <string>
#include <string_view>

namespace tallyloom::server {

// What the dump of a request head needs. raw_head is the request line and header fields exactly
// as received (each line ending in CR LF, the empty line included); it has already passed the
// request reader, so it is well formed: a CR only ever stands before an LF.
struct RequestHeadView {
  std::string_view raw_head;
  bool close = false;    // the request asked for the connection to be closed
  bool chunked = false;  // Transfer-Encoding: chunked
};

// The request head as the report shows it: request line, Host, Transfer-Encoding, Connection:
// close, the other fields sorted by name with canonical capitalisation, an empty line; CR LF
// line ends; Authorization, Proxy-Authorization and Cookie values shown as "*".
// Host is left out when it is empty or the target is an absolute http:// or https:// URL.
// Folded values are joined with one space; a line without a colon is skipped.
std::string DumpRequestHead(const RequestHeadView& head);

// "content-type" -> "Content-Type": the first letter and every letter after '-' in upper case,
// the rest in lower case. A name with a byte that may not appear in a field name is returned
// unchanged.
std::string CanonicalFieldName(std::string_view name);

}  // namespace tallyloom::server
