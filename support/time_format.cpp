// Time-stamp layouts. Not strftime: it is on every request's path and strftime consults the
// locale.
#include "support/time_format.h"

#include "support/digits.h"

namespace tallyloom {
namespace {

// By hand: std::to_chars pads with no zeros, and a padded form through it costs more than the
// field itself, five times on every access-log line (docs/PERFORMANCE.md, "Text formatting").
void AppendTwoDigits(std::string& out, int value) {
  out.push_back(static_cast<char>('0' + (value / 10) % 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

void AppendDate(std::string& out, const std::tm& local) {
  // Four digits at least, as the layouts ask; years past 9999 keep all their digits.
  AppendDigits(out, local.tm_year + 1900, {.min_digits = 4});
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

}  // namespace tallyloom
