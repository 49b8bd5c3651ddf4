// Whether a code point prints: the rule by which quoted texts keep characters as they are.
#pragma once

namespace tallyloom {

// True for the general categories L, M, N, P and S and for the ASCII space; false for controls,
// format characters, other spaces and separators, surrogates, private use and unassigned code
// points. The table comes from the Unicode Character Database (tools/unicode/gen_printable.py).
bool IsPrintable(char32_t code_point);

}  // namespace tallyloom
