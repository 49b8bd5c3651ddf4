// Duration text, built backwards in a small fixed buffer: no allocation, no floating point.
#include "server/console/duration.h"

#include <cstdint>

namespace tallyloom::server {
namespace {

// Writes value's digits so that they end just before *end; returns the new start.
char* WriteInteger(char* end, std::uint64_t value) {
  do {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return end;
}

// Writes the lowest `precision` decimal digits of *value as a fraction, trailing zeros and the
// point dropped, ending just before end; leaves the integer part in *value.
char* WriteFraction(char* end, std::uint64_t* value, int precision) {
  bool significant = false;
  for (int i = 0; i < precision; ++i) {
    const auto digit = static_cast<char>(*value % 10);
    significant = significant || digit != 0;
    if (significant) *--end = static_cast<char>('0' + digit);
    *value /= 10;
  }
  if (significant) *--end = '.';
  return end;
}

}  // namespace

DurationText::DurationText(std::chrono::nanoseconds duration) {
  constexpr std::uint64_t kSecond = 1'000'000'000;
  char* start = end_;
  const std::int64_t count = duration.count();
  // Negating in unsigned arithmetic keeps the most negative count defined.
  std::uint64_t value =
      count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  if (value == 0) {
    *--start = 's';
    *--start = '0';
  } else if (value < kSecond) {
    int precision = 0;
    *--start = 's';
    if (value < 1'000) {
      *--start = 'n';
    } else if (value < 1'000'000) {
      precision = 3;
      *--start = '\xB5';  // the micro sign, U+00B5, in UTF-8
      *--start = '\xC2';
    } else {
      precision = 6;
      *--start = 'm';
    }
    start = WriteFraction(start, &value, precision);
    start = WriteInteger(start, value);
  } else {
    *--start = 's';
    start = WriteFraction(start, &value, 9);
    start = WriteInteger(start, value % 60);
    value /= 60;
    if (value > 0) {
      *--start = 'm';
      start = WriteInteger(start, value % 60);
      value /= 60;
      if (value > 0) {
        *--start = 'h';
        start = WriteInteger(start, value);
      }
    }
  }
  if (count < 0) *--start = '-';
  start_ = start;
}

void AppendDuration(std::string& out, std::chrono::nanoseconds duration) {
  out += DurationText(duration).view();
}

std::string FormatDuration(std::chrono::nanoseconds duration) {
  std::string out;
  AppendDuration(out, duration);
  return out;
}

}  // namespace tallyloom::server
