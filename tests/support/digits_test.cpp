// Integers as text: plain decimal (the JSON numbers among them), signs, zero padding and hex.
#include "support/digits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tallyloom {
namespace {

// Checks AppendDigits by appending each number to a string that already holds text and comparing
// what follows that text.
template <typename T>
std::string Digits(T value, DigitsFormat format = {}) {
  // The prefix shows that the call appends: had it replaced the string with 16384, substr(5) would
  // give an empty text.
  std::string out = "kept ";
  AppendDigits(out, value, format);
  return out.substr(5);
}

TEST(AppendDigits, Table) {
  EXPECT_EQ(Digits(std::uint64_t{0}), "0");
  EXPECT_EQ(Digits(std::uint64_t{7}), "7");
  EXPECT_EQ(Digits(std::uint64_t{16384}), "16384");
  EXPECT_EQ(Digits(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(Digits(-42), "-42");
  // This value has no positive counterpart in its own type, so it can't be negated there.
  EXPECT_EQ(Digits(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Digits(7, {.min_digits = 2}), "07");
  // The sign isn't counted in min_digits.
  EXPECT_EQ(Digits(-7, {.min_digits = 4}), "-0007");
  // min_digits pads but never cuts.
  EXPECT_EQ(Digits(12345, {.min_digits = 4}), "12345");
  EXPECT_EQ(Digits(0u, {.min_digits = 20}), "00000000000000000000");
  EXPECT_EQ(Digits(0x1fu, {.base = 16, .min_digits = 4}), "001f");
  EXPECT_EQ(Digits(0xe0001u, {.base = 16, .min_digits = 8}), "000e0001");
  EXPECT_EQ(Digits(std::numeric_limits<std::uint64_t>::max(), {.base = 16}), "ffffffffffffffff");
}

}  // namespace
}  // namespace tallyloom
