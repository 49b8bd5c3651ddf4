// The console's duration form, used for request latencies and accept retry waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tallyloom::server {

// The shortest fitting unit: "0s"; whole "ns" below 1µs; "µs" (U+00B5) with up to 3 decimals
// below 1ms; "ms" with up to 6 below 1s; otherwise "s" with up to 9 decimals, with whole "m"
// in front from one minute on and whole "h" from one hour on (1h0m0s, 1m5.5s, 2.5s). Trailing
// zero decimals are dropped, the point with them. Negative durations get a leading "-".
void AppendDuration(std::string& out, std::chrono::nanoseconds duration);

// The same text in a fixed buffer, for callers that must know its width before appending it.
class DurationText {
 public:
  explicit DurationText(std::chrono::nanoseconds duration);
  std::string_view view() const { return {buffer_, size_}; }

 private:
  void Put(std::string_view text);
  void PutInteger(std::uint64_t value);
  // The lowest `precision` decimals of a fraction, trailing zeros and then the point dropped.
  void PutFraction(std::uint64_t fraction, std::size_t precision);

  // The longest text is "-2562047h47m16.854775808s" (26 bytes); WriteDigits wants room for
  // kMaxDigitsSize at the end of the longest number.
  char buffer_[48];
  std::size_t size_ = 0;
};

}  // namespace tallyloom::server
