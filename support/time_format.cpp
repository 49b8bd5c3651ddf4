// Time-stamp layouts. Written by hand rather than with strftime: it is on every request's path
// and strftime consults the locale.
#include "support/time_format.h"

namespace tallyloom {
namespace {

void AppendTwoDigits(std::string& out, int value) {
  out.push_back(static_cast<char>('0' + (value / 10) % 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

void AppendYear(std::string& out, int year) {
  // Four digits, zero-padded, as the layouts ask; years past 9999 keep all their digits.
  // Written digit by digit: this runs for every access-log line.
  if (year < 0) {
    out.push_back('-');
    year = -year;
  }
  char digits[12];
  int used = 0;
  do {
    digits[used++] = static_cast<char>('0' + year % 10);
    year /= 10;
  } while (year > 0 || used < 4);
  while (used > 0) out.push_back(digits[--used]);
}

void AppendDate(std::string& out, const std::tm& local) {
  AppendYear(out, local.tm_year + 1900);
  out.push_back('/');
  AppendTwoDigits(out, local.tm_mon + 1);
  out.push_back('/');
  AppendTwoDigits(out, local.tm_mday);
}

void AppendClockTime(std::string& out, const std::tm& local) {
  AppendTwoDigits(out, local.tm_hour);
  out.push_back(':');
  AppendTwoDigits(out, local.tm_min);
  out.push_back(':');
  AppendTwoDigits(out, local.tm_sec);
}

}  // namespace

void AppendLoggerStamp(std::string& out, const std::tm& local) {
  AppendDate(out, local);
  out.push_back(' ');
  AppendClockTime(out, local);
}

void AppendAccessStamp(std::string& out, const std::tm& local) {
  AppendDate(out, local);
  out += " - ";
  AppendClockTime(out, local);
}

std::string LoggerStamp(const std::tm& local) {
  std::string out;
  AppendLoggerStamp(out, local);
  return out;
}

std::string AccessStamp(const std::tm& local) {
  std::string out;
  AppendAccessStamp(out, local);
  return out;
}

}  // namespace tallyloom
