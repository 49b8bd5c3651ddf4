// Placeholder bodies: replaced by the console work.
#include "server/console/access_log.h"

namespace tallyloom::server {

void AppendAccessLogLine(std::string& out, const AccessLogEntry& entry, bool) {
  out += "[LOOM] ";
  out += std::to_string(entry.status);
  out += ' ';
  out += entry.method;
  out += ' ';
  out += entry.path;
  out += '\n';
}

bool DecideColour(const char*, bool) { return false; }

void AppendDuration(std::string& out, std::chrono::nanoseconds duration) {
  out += std::to_string(duration.count()) + "ns";
}

std::string FormatDuration(std::chrono::nanoseconds duration) {
  std::string out;
  AppendDuration(out, duration);
  return out;
}

void AppendQuoted(std::string& out, std::string_view bytes) {
  out += '"';
  out += bytes;
  out += '"';
}

}  // namespace tallyloom::server
