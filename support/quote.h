// The double-quoted form of a text for the console: access-log paths, values in messages.
#pragma once

#include <string>
#include <string_view>

namespace tallyloom {

// Appends bytes as a double-quoted string: \" \\ \a \b \f \n \r \t \v; \xNN for other bytes
// below 0x20 and for each byte that is not part of valid UTF-8 (overlong forms, surrogates and
// code points past U+10FFFF included); \uNNNN or \UNNNNNNNN for other non-printable characters
// (0x7F and non-ASCII spaces included); printable characters of every script unchanged.
void AppendQuoted(std::string& out, std::string_view bytes);

// The same escaping without the surrounding quotes, for a value built from several pieces.
void AppendQuotedContent(std::string& out, std::string_view bytes);

}  // namespace tallyloom
