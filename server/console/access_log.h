// The access-log line: one per request that passed the handler chain, written in one piece.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "server/console/duration.h"
#include "support/quote.h"

namespace tallyloom::server {

struct AccessLogEntry {
  std::string_view finished_stamp;  // "YYYY/MM/DD - hh:mm:ss": local time when the chain finished
  int status = 0;
  std::chrono::nanoseconds latency{};  // monotonic, around the chain
  std::string_view client_ip;          // no port, no brackets; IPv4-mapped shown as IPv4
  std::string_view method;             // as received
  std::string_view path;               // percent-decoded
  bool has_query = false;
  std::string_view query;  // as received, without the '?'
};

// Appends "[LOOM] YYYY/MM/DD - hh:mm:ss | 200 |     512.345µs |       127.0.0.1 | GET      "/p"\n"
// (plus colour codes when colour is on). Widths count code points and never cut longer values;
// a latency above one minute is cut to whole seconds. Reuses out's capacity, so a caller that
// keeps one buffer per connection allocates nothing per request.
void AppendAccessLogLine(std::string& out, const AccessLogEntry& entry, bool colour);

// The most bytes a request's console line can take (its access-log line, or in the debug run
// mode its redirect line), from what the request sent: each byte of the path or query takes at
// most four (\xNN), everything else of the line a fixed few. Known before the line is built, so
// that a connection can wait for the console's room first.
std::size_t ConsoleLineBound(std::string_view method, std::string_view path,
                             std::string_view query);

// Colour is on when TERM is not exactly "dumb" (an unset TERM counts as not dumb) and standard
// output is a terminal. Decided once, when the router is built.
bool DecideColour(const char* term, bool stdout_is_terminal);

// DecideColour over this process's TERM and file descriptor 1.
bool DecideProcessColour();

// The escape codes of the line, exposed for tests and for callers that colour nothing else.
std::string_view StatusColour(int status);
std::string_view MethodColour(std::string_view method);
inline constexpr std::string_view kResetColour = "\x1b[0m";

}  // namespace tallyloom::server
