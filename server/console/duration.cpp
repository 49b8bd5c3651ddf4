// Duration text, built in a small fixed buffer: no allocation, no floating point.
#include "server/console/duration.h"

#include <cstdint>

#include "support/digits.h"

namespace tallyloom::server {
namespace {

// Turns a nanosecond count into text in the object's own buffer: the constructor picks the unit by
// size, and the Put functions each append at size_ and move it on. The parts must therefore be put
// in reading order, sign first. AppendDuration copies the finished view into a string.
constexpr std::uint64_t kMicrosecond = 1'000;
constexpr std::uint64_t kMillisecond = 1'000'000;
constexpr std::uint64_t kSecond = 1'000'000'000;

}  // namespace

// Does no bounds check; it relies on buffer_ being sized for the longest duration text.
void DurationText::Put(std::string_view text) {
  for (const char c : text) buffer_[size_++] = c;
}

void DurationText::PutInteger(std::uint64_t value) {
  size_ = static_cast<std::size_t>(WriteDigits(buffer_ + size_, value) - buffer_);
}

void DurationText::PutFraction(std::uint64_t fraction, std::size_t precision) {
  // Zero has to leave early, since the loop below would divide it forever.
  if (fraction == 0) return;
  while (fraction % 10 == 0) {
    fraction /= 10;
    --precision;
  }
  Put(".");
  // Padding to the remaining precision restores leading zeros: 1.05ms has the fraction 50000 at
  // precision 6, stripped to 5 at precision 2, and is written ".05".
  size_ = static_cast<std::size_t>(
      WriteDigits(buffer_ + size_, fraction, {.min_digits = precision}) - buffer_);
}

DurationText::DurationText(std::chrono::nanoseconds duration) {
  const std::int64_t count = duration.count();
  // Negating in unsigned arithmetic keeps the most negative count defined.
  const std::uint64_t value =
      count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  if (count < 0) Put("-");
  if (value == 0) {
    Put("0s");
  } else if (value < kMicrosecond) {
    PutInteger(value);
    Put("ns");
  } else if (value < kMillisecond) {
    PutInteger(value / kMicrosecond);
    PutFraction(value % kMicrosecond, 3);
    Put("\xC2\xB5s");  // the micro sign, U+00B5, in UTF-8
  } else if (value < kSecond) {
    PutInteger(value / kMillisecond);
    PutFraction(value % kMillisecond, 6);
    Put("ms");
  } else {
    const std::uint64_t seconds = value / kSecond;
    if (seconds >= 3600) {
      PutInteger(seconds / 3600);
      Put("h");
    }
    // Tests the total seconds, not the minutes left over, so a full hour still shows its zero
    // minutes: 3600 gives "1h0m0s" and 3725 gives "1h2m5s".
    if (seconds >= 60) {
      PutInteger(seconds / 60 % 60);
      Put("m");
    }
    PutInteger(seconds % 60);
    PutFraction(value % kSecond, 9);
    Put("s");
  }
}

void AppendDuration(std::string& out, std::chrono::nanoseconds duration) {
  out += DurationText(duration).view();
}

}  // namespace tallyloom::server
