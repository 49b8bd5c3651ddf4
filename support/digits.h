// Integers as text, through std::to_chars: decimal or lower-case hexadecimal, zero-padded to a
// width on request.
#pragma once

#include <algorithm>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <string>
#include <type_traits>

namespace tallyloom {

struct DigitsFormat {
  int base = 10;               // 10, or 16 for lower-case hexadecimal
  std::size_t min_digits = 1;  // zeros in front up to this many digits; more are never cut
};

// The most characters WriteDigits writes for a min_digits of at most 20: a sign and 20 digits.
inline constexpr std::size_t kMaxDigitsSize = 21;

// Writes value's digits at out, a '-' in front of a negative value, and returns their end. out
// must have room for kMaxDigitsSize characters, or for min_digits + 1 if that is more.
template <std::integral T>
requires(!std::same_as<T, bool>) char* WriteDigits(char* out, T value, DigitsFormat format = {}) {
  static_assert(sizeof(T) <= 8, "kMaxDigitsSize holds 64-bit values");
  using Magnitude = std::make_unsigned_t<T>;
  auto magnitude = static_cast<Magnitude>(value);
  if constexpr (std::is_signed_v<T>) {
    if (value < 0) {
      *out++ = '-';
      // In unsigned arithmetic the most negative value has a magnitude too.
      magnitude = static_cast<Magnitude>(Magnitude{0} - magnitude);
    }
  }
  char* const end = std::to_chars(out, out + kMaxDigitsSize - 1, magnitude, format.base).ptr;
  const auto written = static_cast<std::size_t>(end - out);
  if (written >= format.min_digits) return end;
  // Twenty digits at most move: two short loops, no calls into the C library.
  const std::size_t zeros = format.min_digits - written;
  for (std::size_t i = written; i-- > 0;) out[zeros + i] = out[i];
  for (std::size_t i = 0; i < zeros; ++i) out[i] = '0';
  return out + format.min_digits;
}

// Appends what WriteDigits writes; min_digits past 20 counts as 20.
template <std::integral T>
requires(!std::same_as<T, bool>) void AppendDigits(std::string& out, T value,
                                                   DigitsFormat format = {}) {
  char digits[kMaxDigitsSize];
  format.min_digits = std::min<std::size_t>(format.min_digits, kMaxDigitsSize - 1);
  out.append(digits, WriteDigits(digits, value, format));
}

}  // namespace tallyloom
