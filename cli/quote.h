// Double-quoted string literals for messages and help pages.
#pragma once

#include <string>
#include <string_view>

namespace tallyloom::cli {

// bytes as a double-quoted literal: \" and \\; \a \b \f \n \r \t \v; \xNN for other bytes below
// 0x20 and for every byte that is not part of valid UTF-8; \uNNNN or \UNNNNNNNN (lower-case hex)
// for other characters that do not print: DEL, C1 controls, spaces other than the ASCII space,
// format characters, private-use characters and noncharacters. Everything else, every script's
// letters included, stays as it is; code points not yet assigned count as printable.
std::string Quote(std::string_view bytes);

}  // namespace tallyloom::cli
