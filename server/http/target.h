// The request target: its form, its path (percent-decoded) and its query (as received).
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
// empty) and the asterisk form ("*"). Anything else is not a target we can route: false.
bool SplitTarget(std::string_view target, TargetParts& parts);

// Percent-decodes a path into out (cleared first). Every "%XY" must have two hexadecimal digits;
// a stray '%' makes the target unreadable (false). '+' stays '+': it has no meaning in a path.
bool PercentDecodePath(std::string_view raw, std::string& out);

}  // namespace tallyloom::server
