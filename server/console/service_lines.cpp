// Placeholder bodies: replaced by the console work.
#include "server/console/service_lines.h"

namespace tallyloom::server {

std::string StartupLines(std::string_view, int) { return "[LOOM-debug] starting\n"; }
std::string ListeningLine(std::string_view address) {
  return "[LOOM-debug] Listening and serving HTTP on " + std::string(address) + "\n";
}
std::string ListenerFailureLine(std::string_view error_text) {
  return "[LOOM-debug] [ERROR] " + std::string(error_text) + "\n";
}
std::string RedirectLine(int, std::string_view, std::string_view) {
  return "[LOOM-debug] redirecting\n";
}
std::string AcceptMessage(const std::tm&, std::string_view error_text, std::chrono::nanoseconds) {
  return "http: Accept error: " + std::string(error_text) + "\n";
}

}  // namespace tallyloom::server
