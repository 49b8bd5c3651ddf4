// Access-log line formatting and the colour decision.
#include "server/console/access_log.h"

#include <unistd.h>

#include <cstdlib>

#include "support/digits.h"
#include "support/padding.h"

namespace tallyloom::server {

// Lays out a request's console line by appending padded columns to the caller's string, and
// settles whether that line is coloured. With colour on, AppendAccessLogLine opens the status and
// method cells with the code from StatusColour or MethodColour and closes them with kResetColour.
// DecideProcessColour feeds the environment to DecideColour, whose answer the caller passes back
// in as `colour`. Statuses outside 200 to 499, 1xx included, share the red of server errors.
std::string_view StatusColour(int status) {
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 300 && status < 400) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  return "\x1b[97;41m";
}

// Names match exactly, case included. Any other method gets the reset code, so the caller can
// append the result without a test and the cell stays plain.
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
  out += entry.finished_stamp;

  out += " |";
  if (colour) out += StatusColour(entry.status);
  out += ' ';
  char status[kMaxDigitsSize];
  AppendRightAligned(out, {status, WriteDigits(status, entry.status)}, 3);
  out += ' ';
  if (colour) out += kResetColour;
  out += "| ";

  std::chrono::nanoseconds latency = entry.latency;
  // Keeps long latencies within the 13-wide column: 61.123456789s would read "1m1.123456789s", 14
  // characters, but is cut to "1m1s". Below a minute the longest, such as "59.123456789s", just
  // fits.
  if (latency > std::chrono::minutes(1)) {
    latency = std::chrono::duration_cast<std::chrono::seconds>(latency);
  }
  AppendRightAligned(out, DurationText(latency).view(), 13);

  out += " | ";
  AppendRightAligned(out, entry.client_ip, 15);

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
}

std::size_t ConsoleLineBound(std::string_view method, std::string_view path,
                             std::string_view query) {
  // The tag, stamp, status, latency, an IPv6 address, colours, quotes and padding fit in this.
  constexpr std::size_t kFixedPart = 256;
  constexpr std::size_t kMostPerByte = 4;
  // The method counts once per byte because it is written unquoted. GET with a 10-byte path and no
  // query gives 256 + 3 + 40 = 299.
  return kFixedPart + method.size() + kMostPerByte * (path.size() + query.size());
}

bool DecideColour(const char* term, bool stdout_is_terminal) {
  // The null test must come first, as a string_view cannot be built from a null pointer.
  const bool dumb = term != nullptr && std::string_view(term) == "dumb";
  return !dumb && stdout_is_terminal;
}

bool DecideProcessColour() {
  return DecideColour(std::getenv("TERM"), ::isatty(STDOUT_FILENO) == 1);
}

}  // namespace tallyloom::server
