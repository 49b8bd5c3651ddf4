// Clock: wall time for console stamps and a monotonic time for latencies, behind one seam so
// tests can fix both.
#pragma once

#include <chrono>
#include <ctime>
#include <string_view>

namespace tallyloom {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
  virtual std::chrono::steady_clock::time_point Monotonic() const = 0;
};

// The operating system's clocks.
const Clock& SystemClock();

// Local broken-down time through localtime_r (reentrant: the node formats stamps on many
// threads at once). Uses the process's time zone as the C library resolves it.
std::tm ToLocalTime(std::chrono::system_clock::time_point when);

// The access-log stamp of when in local time, "YYYY/MM/DD - hh:mm:ss", built at most once a
// second on each thread: localtime_r takes a process-wide lock, and a busy node stamps thousands
// of lines a second with the same second on every core. The view stays valid until the next call
// on the same thread.
std::string_view CachedAccessStamp(std::chrono::system_clock::time_point when);

}  // namespace tallyloom
