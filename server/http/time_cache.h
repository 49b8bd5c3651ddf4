// Per-second caches of the two times every answer needs: the Date header and local time.
#pragma once

#include <chrono>
#include <ctime>
#include <string_view>

namespace tallyloom::server {

// "Sun, 06 Nov 1994 08:49:37 GMT" for now, rebuilt at most once per second on each thread.
// The view stays valid until the next call on the same thread.
std::string_view HttpDate(std::chrono::system_clock::time_point now);

// Local broken-down time of now, converted at most once per second on each thread: the C
// library's conversion takes a process-wide lock, which thousands of requests a second on every
// core would queue on.
const std::tm& LocalTimeOf(std::chrono::system_clock::time_point now);

}  // namespace tallyloom::server
