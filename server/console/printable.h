// Whether a code point prints: the rule the console's path quoting keeps characters by.
#pragma once

namespace tallyloom::server {

// True for the general categories L, M, N, P and S and for the ASCII space; false for controls,
// format characters, other spaces and separators, surrogates, private use and unassigned code
// points. The table comes from the Unicode Character Database (tools/unicode/gen_printable.py).
bool IsPrintable(char32_t code_point);

}  // namespace tallyloom::server
