// A broken-down local time built from its fields, for stamps the tests can spell out.
#pragma once

#include <ctime>

namespace tallyloom::testing {

inline std::tm LocalTm(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

}  // namespace tallyloom::testing
