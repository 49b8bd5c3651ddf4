// Small value rules the platform sources share: lower-casing names, byte totals from two factors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tallyloom::server {

// ASCII letters only: other bytes, UTF-8 included, stay as the system gave them.
inline void AsciiLower(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// count * unit, or no result when the product does not fit 64 bits (a total we can't state).
inline std::optional<std::uint64_t> ByteTotal(std::uint64_t count, std::uint64_t unit) {
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(count, unit, &total)) return std::nullopt;
  return total;
}

}  // namespace tallyloom::server
