// The service's other console texts: start-up lines, listener and redirect lines, accept message,
// the line of a connection ended by a failure.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

namespace tallyloom::server {

// What the start-up lines show of one route.
struct RouteSummary {
  std::string_view method;
  std::string_view path;
  std::string_view handler_name;
  std::size_t handlers = 0;  // the steps of its chain
};

// The start-up lines up to and including the route lines (debug run mode only): the two
// warnings, then one route line per route, in the order given.
std::string StartupLines(std::span<const RouteSummary> routes);

// "[LOOM-debug] GET    /server_info              --> name (3 handlers)\n": the method padded to
// 6 and the path to 25 code points, longer ones kept whole.
std::string RouteLine(std::string_view method, std::string_view path, std::string_view handler_name,
                      int handlers);

// "[LOOM-debug] Listening and serving HTTP on :8088\n" (debug run mode only).
std::string ListeningLine(std::string_view address);

// "[LOOM-debug] [ERROR] listen tcp :8088: bind: address already in use\n" (debug only), given
// the error text after "[ERROR] ".
std::string ListenerFailureLine(std::string_view error_text);

// The error text of a listener that could not be opened: "listen tcp <address>: <call>: <text>",
// e.g. "listen tcp :8088: bind: address already in use". call is the failing system call
// ("socket", "setsockopt", "bind", "listen"); error_number an errno value.
std::string ListenErrorText(std::string_view address, std::string_view call, int error_number);

// The error text of a failed accept: "accept tcp <local_address>: accept4: <text>", e.g.
// "accept tcp [::]:8088: accept4: too many open files".
std::string AcceptErrorText(std::string_view local_address, int error_number);

// "<call>: <the system's text for error_number, lower-cased>", e.g. "accept4: too many open
// files", or "accept4: unknown error 4242" for a number the system has no text for (glibc's
// words).
std::string SystemCallErrorText(std::string_view call, int error_number);

// Appends "[LOOM-debug] redirecting request 301: /server_info --> /server_info?a=1\n" (debug
// only): the status, the path redirected to, then that path with the query as received.
void AppendRedirectLine(std::string& out, int status, std::string_view path, bool has_query,
                        std::string_view query);

// "YYYY/MM/DD hh:mm:ss http: connection ended by a failure: <what>\n" (every run mode): a
// connection that a failure of ours ended, what saying which.
std::string ConnectionFailureLine(const std::tm& now_local, std::string_view what);

// "YYYY/MM/DD hh:mm:ss http: Accept error: <error>; retrying in 5ms\n" (every run mode).
std::string AcceptMessage(const std::tm& now_local, std::string_view error_text,
                          std::chrono::nanoseconds wait);

}  // namespace tallyloom::server
