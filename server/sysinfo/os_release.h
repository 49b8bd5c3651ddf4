// Reading the distribution's identifier out of the text of an os-release file.
#pragma once

#include <string>
#include <string_view>

namespace tallyloom::server {

// The value of the last "ID=" assignment in `text`, or "" when there is none. The file is a list
// of shell-style assignments: blanks before the key are skipped; a value may be in double quotes
// (where \" \\ \$ \` stand for the character after the backslash), in single quotes (taken
// literally) or bare (trailing blanks and a carriage return dropped). A quoted value whose closing
// quote is missing makes its line no assignment. The value is returned as written, case kept.
std::string ParseOsReleaseId(std::string_view text);

}  // namespace tallyloom::server
