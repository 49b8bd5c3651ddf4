// JSON strings of the record's wire form: HTML-safe, and always valid UTF-8. Its numbers are
// plain decimal digits (AppendDigits in support/digits.h).
#pragma once

#include <string>
#include <string_view>

namespace tallyloom::server {

// Appends `bytes` as a quoted JSON string. Escapes: \" \\ \n \r \t, \u00xx (lower-case hex) for
// the other control characters, \u003c \u003e \u0026 for < > &, \u2028 and \u2029 for the two
// separators. Every byte at which no valid UTF-8 sequence begins (stray continuation, cut-short,
// overlong, surrogate or beyond U+10FFFF) becomes its own \ufffd and the scan resumes at the next
// byte. Everything else, U+007F and valid non-ASCII included, is copied unchanged.
void AppendJsonString(std::string& out, std::string_view bytes);

}  // namespace tallyloom::server
