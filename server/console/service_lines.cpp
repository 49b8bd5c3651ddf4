// Start-up, listener, redirect, accept and connection-failure texts. Peers' operators grep these:
// keep them exact.
#include "server/console/service_lines.h"

#include <boost/system/error_code.hpp>

#include "server/console/duration.h"
#include "support/ascii.h"
#include "support/digits.h"
#include "support/padding.h"
#include "support/time_format.h"

namespace tallyloom::server {
namespace {

// Builds the service's console texts as strings and prints nothing itself. Lines for debug mode
// open with kDebugTag, while accept and connection messages open with a logger stamp instead.
// Error texts are built in layers: SystemCallErrorText words the errno value, ListenErrorText and
// AcceptErrorText put the address in front, and ListenerFailureLine or AcceptMessage can then wrap
// the result into a full line.
constexpr std::string_view kDebugTag = "[LOOM-debug] ";

// The tag, the line's own words, the text they introduce and the newline.
std::string DebugLine(std::string_view words, std::string_view text) {
  std::string line(kDebugTag);
  line += words;
  line += text;
  line += '\n';
  return line;
}

// The start of the HTTP layer's logger lines: the stamp, " http: " and the line's own words.
std::string LoggerLineOfHttp(const std::tm& now_local, std::string_view words) {
  std::string line = LoggerStamp(now_local);
  line += " http: ";
  line += words;
  return line;
}

}  // namespace

std::string StartupLines(std::span<const RouteSummary> routes) {
  std::string lines;
  lines += kDebugTag;
  // Each warning carries one tag however many lines it spans, and ends with a blank line.
  lines +=
      "[WARNING] Creating the router with the access logger and the failure guard already "
      "attached.\n\n";
  lines += kDebugTag;
  lines +=
      "[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
      " - using env:\texport LOOM_MODE=release\n"
      " - using code:\ttallyloom::server::SetProcessRunMode(tallyloom::server::RunMode::kRelease)\n"
      "\n";
  for (const RouteSummary& route : routes) {
    lines +=
        RouteLine(route.method, route.path, route.handler_name, static_cast<int>(route.handlers));
  }
  return lines;
}

std::string RouteLine(std::string_view method, std::string_view path, std::string_view handler_name,
                      int handlers) {
  std::string line(kDebugTag);
  // The padding sets a minimum width only: "GET" gets three spaces, while the seven letters of
  // "OPTIONS" push the rest of the line one column to the right.
  AppendLeftAligned(line, method, 6);
  line += ' ';
  AppendLeftAligned(line, path, 25);
  line += " --> ";
  line += handler_name;
  line += " (";
  AppendDigits(line, handlers);
  line += " handlers)\n";
  return line;
}

std::string ListeningLine(std::string_view address) {
  return DebugLine("Listening and serving HTTP on ", address);
}

std::string ListenerFailureLine(std::string_view error_text) {
  return DebugLine("[ERROR] ", error_text);
}

std::string SystemCallErrorText(std::string_view call, int error_number) {
  std::string text(call);
  text += ": ";
  // The system's own text, as the listener's error codes carry it: English, since the node
  // never sets a locale of its own.
  std::string description =
      boost::system::error_code(error_number, boost::system::system_category()).message();
  // Lower-cased before it joins text, so that call keeps the case it was given: "bind" with
  // "Address already in use" gives "bind: address already in use".
  LowerAscii(description);
  text += description;
  return text;
}

std::string AcceptErrorText(std::string_view local_address, int error_number) {
  std::string text = "accept tcp ";
  text += local_address;
  text += ": ";
  // The call name is fixed because this text is for accepts alone, whereas ListenErrorText is told
  // which of several set-up calls failed.
  text += SystemCallErrorText("accept4", error_number);
  return text;
}

std::string ListenErrorText(std::string_view address, std::string_view call, int error_number) {
  std::string text = "listen tcp ";
  text += address;
  text += ": ";
  text += SystemCallErrorText(call, error_number);
  return text;
}

void AppendRedirectLine(std::string& out, int status, std::string_view path, bool has_query,
                        std::string_view query) {
  out += kDebugTag;
  out += "redirecting request ";
  AppendDigits(out, status);
  out += ": ";
  out += path;
  out += " --> ";
  out += path;
  // Tests has_query and not whether query is empty, so a bare "?" survives: path "/a" with an
  // empty query prints "/a --> /a?".
  if (has_query) {
    out += '?';
    out += query;
  }
  out += '\n';
}

std::string AcceptMessage(const std::tm& now_local, std::string_view error_text,
                          std::chrono::nanoseconds wait) {
  std::string line = LoggerLineOfHttp(now_local, "Accept error: ");
  line += error_text;
  line += "; retrying in ";
  // wait arrives in nanoseconds and AppendDuration words it with a unit, so 5000000 prints as
  // "5ms".
  AppendDuration(line, wait);
  line += '\n';
  return line;
}

std::string ConnectionFailureLine(const std::tm& now_local, std::string_view what) {
  std::string line = LoggerLineOfHttp(now_local, "connection ended by a failure: ");
  line += what;
  line += '\n';
  return line;
}

}  // namespace tallyloom::server
