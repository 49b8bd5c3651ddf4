// Access-log line formatting, colour decision and the per-thread local-time cache.
#include "server/console/access_log.h"

#include <unistd.h>

#include <cstdlib>
#include <limits>

#include "server/console/text_width.h"
#include "support/time_format.h"

namespace tallyloom::server {
namespace {

// Right-aligns what was appended since `start` in `width` code points.
void AlignRight(std::string& out, std::size_t start, std::size_t width) {
  const std::size_t length = CodePointCount(std::string_view(out).substr(start));
  if (length < width) out.insert(start, width - length, ' ');
}

void AppendLeftAligned(std::string& out, std::string_view text, std::size_t width) {
  out += text;
  const std::size_t length = CodePointCount(text);
  if (length < width) out.append(width - length, ' ');
}

void AppendDecimal(std::string& out, long long value) {
  char digits[24];
  char* const end = digits + sizeof digits;
  char* start = end;
  unsigned long long magnitude = value < 0 ? 0 - static_cast<unsigned long long>(value)
                                           : static_cast<unsigned long long>(value);
  do {
    *--start = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--start = '-';
  out.append(start, end);
}

void AppendErrorList(std::string& out, std::span<const std::string> errors) {
  long long number = 0;
  for (const std::string& message : errors) {
    out += "Error #";
    const std::size_t start = out.size();
    AppendDecimal(out, ++number);
    if (out.size() - start < 2) out.insert(start, 1, '0');
    out += ": ";
    out += message;
    out += '\n';
  }
}

}  // namespace

std::string_view StatusColour(int status) {
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 300 && status < 400) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  return "\x1b[97;41m";
}

std::string_view MethodColour(std::string_view method) {
  if (method == "GET") return "\x1b[97;44m";
  if (method == "POST") return "\x1b[97;46m";
  if (method == "PUT") return "\x1b[90;43m";
  if (method == "DELETE") return "\x1b[97;41m";
  if (method == "PATCH") return "\x1b[97;42m";
  if (method == "HEAD") return "\x1b[97;45m";
  if (method == "OPTIONS") return "\x1b[90;47m";
  return kResetColour;
}

void AppendAccessLogLine(std::string& out, const AccessLogEntry& entry, bool colour) {
  out += "[LOOM] ";
  AppendAccessStamp(out, entry.finished_local);

  out += " |";
  if (colour) out += StatusColour(entry.status);
  out += ' ';
  std::size_t start = out.size();
  AppendDecimal(out, entry.status);
  AlignRight(out, start, 3);
  out += ' ';
  if (colour) out += kResetColour;
  out += "| ";

  std::chrono::nanoseconds latency = entry.latency;
  if (latency > std::chrono::minutes(1)) {
    latency = std::chrono::duration_cast<std::chrono::seconds>(latency);
  }
  start = out.size();
  AppendDuration(out, latency);
  AlignRight(out, start, 13);

  out += " | ";
  start = out.size();
  out += entry.client_ip;
  AlignRight(out, start, 15);

  out += " |";
  if (colour) out += MethodColour(entry.method);
  out += ' ';
  AppendLeftAligned(out, entry.method, 7);
  out += ' ';
  if (colour) out += kResetColour;
  out += ' ';

  out += '"';
  AppendQuotedContent(out, entry.path);
  if (entry.has_query) {
    // '?' ends any unfinished UTF-8 sequence, so quoting the pieces apart equals quoting the
    // joined target.
    out += '?';
    AppendQuotedContent(out, entry.query);
  }
  out += "\"\n";
  AppendErrorList(out, entry.errors);
}

bool DecideColour(const char* term, bool stdout_is_terminal) {
  const bool dumb = term != nullptr && std::string_view(term) == "dumb";
  return !dumb && stdout_is_terminal;
}

bool DecideProcessColour() {
  return DecideColour(std::getenv("TERM"), ::isatty(STDOUT_FILENO) == 1);
}

std::tm CachedLocalTime(std::chrono::system_clock::time_point when) {
  struct Cache {
    std::time_t second = std::numeric_limits<std::time_t>::min();
    std::tm local{};
  };
  thread_local Cache cache;
  const std::time_t second = std::chrono::system_clock::to_time_t(when);
  if (second != cache.second) {
    localtime_r(&second, &cache.local);
    cache.second = second;
  }
  return cache.local;
}

}  // namespace tallyloom::server
