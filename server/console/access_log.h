// The access-log line: one per request that passed the handler chain, written in one piece.
#pragma once

#include <chrono>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

namespace tallyloom::server {

struct AccessLogEntry {
  std::tm finished_local{};           // local time when the chain finished
  int status = 0;
  std::chrono::nanoseconds latency{};  // monotonic, around the chain
  std::string_view client_ip;          // no port, no brackets; IPv4-mapped shown as IPv4
  std::string_view method;             // as received
  std::string_view path;               // percent-decoded
  bool has_query = false;
  std::string_view query;              // as received, without the '?'
  std::span<const std::string> errors; // the request's error list; empty in ordinary cases
};

// Appends "[LOOM] YYYY/MM/DD - hh:mm:ss | 200 |     512.345µs |       127.0.0.1 | GET      "/p"\n"
// (plus colour codes when colour is on, and one "Error #NN: ..." line per error). Reuses out's
// capacity, so a caller that keeps one buffer per connection allocates nothing per request.
void AppendAccessLogLine(std::string& out, const AccessLogEntry& entry, bool colour);

// Colour is on when TERM is not exactly "dumb" (an unset TERM counts as not dumb) and standard
// output is a terminal. Decided once, when the router is built.
bool DecideColour(const char* term, bool stdout_is_terminal);

// The latency form of the console: 0s, 850ns, 512.345µs, 2.318204ms, 2.5s, 1m5s, 1h0m0s.
void AppendDuration(std::string& out, std::chrono::nanoseconds duration);
std::string FormatDuration(std::chrono::nanoseconds duration);

// The path as a double-quoted string: \" \\ \a \b \f \n \r \t \v, \xNN for other bytes below
// 0x20 and for bytes that are not valid UTF-8, \uNNNN / \UNNNNNNNN for other non-printable
// characters; printable characters of every script unchanged.
void AppendQuoted(std::string& out, std::string_view bytes);

}  // namespace tallyloom::server
