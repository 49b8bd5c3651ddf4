// The console's duration form, used for request latencies and accept retry waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tallyloom::server {

// The shortest fitting unit: "0s"; whole "ns" below 1µs; "µs" (U+00B5) with up to 3 decimals
// below 1ms; "ms" with up to 6 below 1s; otherwise "s" with up to 9 decimals, with whole "m"
// in front from one minute on and whole "h" from one hour on (1h0m0s, 1m5.5s, 2.5s). Trailing
// zero decimals are dropped, the point with them. Negative durations get a leading "-".
void AppendDuration(std::string& out, std::chrono::nanoseconds duration);
std::string FormatDuration(std::chrono::nanoseconds duration);

// The same text in a fixed buffer, for callers that must know its width before appending it.
class DurationText {
 public:
  explicit DurationText(std::chrono::nanoseconds duration);
  std::string_view view() const { return {start_, end_}; }

 private:
  // The longest text is "-2562047h47m16.854775808s" (26 bytes).
  char buffer_[32];
  char* start_;
  char* end_ = buffer_ + sizeof buffer_;
};

}  // namespace tallyloom::server
