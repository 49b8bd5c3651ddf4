// Column aligner for the help pages' tab-separated lines.
#pragma once

#include <string>
#include <string_view>

namespace tallyloom::cli {

// Consecutive lines that hold a tab form a block; in each block the text before a line's first
// tab is padded with spaces to the block's widest such text plus 2, and the tab is dropped.
// Lines without a tab pass unchanged and end the block, so sections align independently.
// Widths count UTF-8 code points (CodePointCount in support/utf8.h), not bytes.
// A last line without a newline is aligned too and stays without one.
std::string AlignColumns(std::string_view text);

}  // namespace tallyloom::cli
