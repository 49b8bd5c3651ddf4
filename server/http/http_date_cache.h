// The Date header of every answer, cached per second (the local access stamp: CachedAccessStamp in
// support/clock.h).
#pragma once

#include <chrono>
#include <string_view>

namespace tallyloom::server {

// "Sun, 06 Nov 1994 08:49:37 GMT" for now, rebuilt at most once per second on each thread.
// The view stays valid until the next call on the same thread.
std::string_view CachedHttpDate(std::chrono::system_clock::time_point now);

}  // namespace tallyloom::server
