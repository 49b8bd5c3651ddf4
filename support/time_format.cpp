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
  if (year < 0) {
    out.push_back('-');
    year = -year;
  }
  const std::string digits = std::to_string(year);
  out.append(digits.size() < 4 ? 4 - digits.size() : 0, '0');
  out += digits;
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
