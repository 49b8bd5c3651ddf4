// The service's other console texts: start-up lines, listener and redirect lines, accept message.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

namespace tallyloom::server {

// The start-up lines up to and including the route line (debug run mode only), for a route
// "GET" "/server_info" whose handler is named handler_name and whose chain has `handlers` steps.
std::string StartupLines(std::string_view handler_name, int handlers);

// "[LOOM-debug] Listening and serving HTTP on :8088\n" (debug run mode only).
std::string ListeningLine(std::string_view address);

// "[LOOM-debug] [ERROR] listen tcp :8088: bind: address already in use\n" (debug only), given
// the error text after "[ERROR] ".
std::string ListenerFailureLine(std::string_view error_text);

// "[LOOM-debug] redirecting request 301: /server_info/ --> /server_info\n" (debug only).
std::string RedirectLine(int status, std::string_view path, std::string_view url);

// "YYYY/MM/DD hh:mm:ss http: Accept error: <error>; retrying in 5ms\n" (every run mode).
std::string AcceptMessage(const std::tm& now_local, std::string_view error_text,
                          std::chrono::nanoseconds wait);

}  // namespace tallyloom::server
