// The Date header, built once per second on each thread.
#include "server/http/http_date_cache.h"

#include <cstdio>

namespace tallyloom::server {
namespace {

// Formats a time as an HTTP date into a thread-local buffer and hands out that same text until the
// whole second changes, so threads share nothing and need no lock.
std::time_t SecondOf(std::chrono::system_clock::time_point now) {
  // floor rounds towards the past even before 1970, where truncation would not: -1.5 s becomes -2.
  return std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
}

struct DateCache {
  std::time_t second = -1;
  char text[32] = {};
  std::size_t size = 0;
};

}  // namespace

std::string_view CachedHttpDate(std::chrono::system_clock::time_point now) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local DateCache cache;
  const std::time_t second = SecondOf(now);
  if (second != cache.second) {
    std::tm utc{};
    gmtime_r(&second, &utc);
    // Day and month names come from the tables, so the locale can't change them. With a four-digit
    // year the text is 29 characters, which fits the 32 bytes with its terminator.
    const int n =
        std::snprintf(cache.text, sizeof cache.text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                      kDays[utc.tm_wday % 7], utc.tm_mday, kMonths[utc.tm_mon % 12],
                      utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    cache.size = n > 0 ? static_cast<std::size_t>(n) : 0;
    cache.second = second;
  }
  return {cache.text, cache.size};
}

}  // namespace tallyloom::server
