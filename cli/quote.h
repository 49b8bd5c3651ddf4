// Double-quoted string literals for messages and help pages.
#pragma once

#include <string>
#include <string_view>

namespace tallyloom::cli {

// bytes as a double-quoted literal, escaped as every console text quotes (support/quote.h):
// \" and \\, \a \b \f \n \r \t \v, \xNN for other control bytes and invalid UTF-8, \u or \U for
// other characters that do not print; everything else, every script's letters included, as is.
std::string Quote(std::string_view bytes);

}  // namespace tallyloom::cli
