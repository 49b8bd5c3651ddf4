// What a thrown exception says, for the console lines that report one.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace tallyloom {

// The what() of a std::exception; otherwise (anything else thrown) `otherwise`. thrown must not
// be null.
std::string ExceptionText(const std::exception_ptr& thrown, std::string_view otherwise);

}  // namespace tallyloom
