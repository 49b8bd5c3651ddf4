// Whole access-log lines against a fixed time and address, with and without colour.
#include "server/console/access_log.h"

#include <gtest/gtest.h>

#include <tuple>

namespace tallyloom::server {
namespace {

using std::chrono::nanoseconds;

// Compares whole access-log lines for entries with one fixed time stamp, so that status, latency,
// address, method, path, query and colour are what varies. Entry builds the input, Line renders it
// into a fresh string through AppendAccessLogLine, and the line tests compare the result exactly.
// Separate tests check the parts behind the colours: which escape a status or method gets, and
// whether colour is used at all. The tests share no state, so they can run in any order.
AccessLogEntry Entry(int status, long long latency_ns, std::string_view ip, std::string_view method,
                     std::string_view path) {
  AccessLogEntry e;
  e.finished_stamp = "2026/03/07 - 09:05:03";
  e.status = status;
  e.latency = nanoseconds(latency_ns);
  e.client_ip = ip;
  e.method = method;
  e.path = path;
  return e;
}

std::string Line(const AccessLogEntry& entry, bool colour) {
  std::string out;
  AppendAccessLogLine(out, entry, colour);
  return out;
}

// Covers layout and latency together. A latency over a minute loses its fraction, so
// 90'250'000'000 ns prints 1m30s, while 59'900'000'000 ns still prints 59.9s.
TEST(AccessLogLine, PlainLines) {
  AccessLogEntry with_query = Entry(500, 2'318'204, "::1", "GET", "/server_info");
  // The flag decides whether a question mark is written and query supplies what follows it, which
  // is why the two are set separately.
  with_query.has_query = true;
  with_query.query = "x=1";
  AccessLogEntry empty_query = Entry(200, 0, "127.0.0.1", "GET", "/server_info");
  empty_query.has_query = true;  // "GET /server_info?" keeps its question mark

  struct Case {
    const char* label;
    AccessLogEntry entry;
    const char* want;
  };
  // The latency is right-aligned in 13 columns, the address in 15, and the method left-aligned in
  // 7. Padding counts characters, not bytes: 512.345µs is 9 characters but 10 bytes in UTF-8 and
  // gets 4 spaces. A value wider than its column pushes the rest along, and a newline in the path
  // is written as a backslash and an n, so one request stays one line.
  const Case cases[] = {
      {"served", Entry(200, 512'345, "127.0.0.1", "GET", "/server_info"),
       "[LOOM] 2026/03/07 - 09:05:03 | 200 |     512.345µs |       127.0.0.1 | GET      "
       "\"/server_info\"\n"},
      {"not found", Entry(404, 1'042, "192.168.1.20", "HEAD", "/server_info"),
       "[LOOM] 2026/03/07 - 09:05:03 | 404 |       1.042µs |    192.168.1.20 | HEAD     "
       "\"/server_info\"\n"},
      {"query", with_query,
       "[LOOM] 2026/03/07 - 09:05:03 | 500 |    2.318204ms |             ::1 | GET      "
       "\"/server_info?x=1\"\n"},
      {"empty query", empty_query,
       "[LOOM] 2026/03/07 - 09:05:03 | 200 |            0s |       127.0.0.1 | GET      "
       "\"/server_info?\"\n"},
      {"long values are not cut", Entry(404, 1, "2001:db8:85a3::8a2e:370:7334", "PROPFIND", "/"),
       "[LOOM] 2026/03/07 - 09:05:03 | 404 |           1ns | 2001:db8:85a3::8a2e:370:7334 | "
       "PROPFIND  \"/\"\n"},
      {"decoded newline stays on the line", Entry(404, 1, "10.0.0.1", "GET", "/a\nb"),
       "[LOOM] 2026/03/07 - 09:05:03 | 404 |           1ns |        10.0.0.1 | GET      "
       "\"/a\\nb\"\n"},
      {"no address", Entry(404, 1, "", "GET", "/"),
       "[LOOM] 2026/03/07 - 09:05:03 | 404 |           1ns |                 | GET      \"/\"\n"},
      {"over a minute is cut to seconds", Entry(200, 90'250'000'000, "::1", "GET", "/"),
       "[LOOM] 2026/03/07 - 09:05:03 | 200 |         1m30s |             ::1 | GET      \"/\"\n"},
      {"under a minute keeps its fraction", Entry(200, 59'900'000'000, "::1", "GET", "/"),
       "[LOOM] 2026/03/07 - 09:05:03 | 200 |         59.9s |             ::1 | GET      \"/\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Line(c.entry, false), c.want);
  }
}

TEST(AccessLogLine, ColouredLine) {
  // The spaces around the status and the method padding lie inside the coloured stretch, so each
  // shows as a solid block.
  EXPECT_EQ(Line(Entry(200, 512'345, "127.0.0.1", "GET", "/server_info"), true),
            "[LOOM] 2026/03/07 - 09:05:03 |\x1b[97;42m 200 \x1b[0m|     512.345µs |       "
            "127.0.0.1 |\x1b[97;44m GET     \x1b[0m \"/server_info\"\n");
  // BREW is not in the method table, so its colour is the bare reset sequence and the closing
  // reset still follows.
  EXPECT_EQ(Line(Entry(404, 1'042, "::1", "BREW", "/"), true),
            "[LOOM] 2026/03/07 - 09:05:03 |\x1b[90;43m 404 \x1b[0m|       1.042µs |             "
            "::1 |\x1b[0m BREW    \x1b[0m \"/\"\n");
}

TEST(AccessLogLine, AppendsAndReusesTheBuffer) {
  std::string out = "kept|";
  // The capacity must be reserved before the pointer is taken. 512 bytes hold either line, so a
  // changed pointer at the end means the buffer was replaced.
  out.reserve(512);
  const char* storage = out.data();
  AppendAccessLogLine(out, Entry(200, 1, "::1", "GET", "/"), true);
  EXPECT_TRUE(out.starts_with("kept|[LOOM] "));
  out.clear();
  AppendAccessLogLine(out, Entry(200, 1, "::1", "GET", "/"), true);
  EXPECT_EQ(out.data(), storage);
}

TEST(AccessLogColour, StatusAndMethodTables) {
  // Both ends of each hundred are tried. Values below 200, 0 included, take the same colour as
  // 500.
  const std::pair<int, const char*> statuses[] = {
      {100, "\x1b[97;41m"}, {199, "\x1b[97;41m"}, {200, "\x1b[97;42m"}, {299, "\x1b[97;42m"},
      {300, "\x1b[90;47m"}, {399, "\x1b[90;47m"}, {400, "\x1b[90;43m"}, {499, "\x1b[90;43m"},
      {500, "\x1b[97;41m"}, {0, "\x1b[97;41m"},
  };
  for (const auto& [status, want] : statuses) EXPECT_EQ(StatusColour(status), want) << status;

  // Methods match by exact case: GET has a colour, get falls back to the reset sequence.
  const std::pair<const char*, const char*> methods[] = {
      {"GET", "\x1b[97;44m"},     {"POST", "\x1b[97;46m"},  {"PUT", "\x1b[90;43m"},
      {"DELETE", "\x1b[97;41m"},  {"PATCH", "\x1b[97;42m"}, {"HEAD", "\x1b[97;45m"},
      {"OPTIONS", "\x1b[90;47m"}, {"get", "\x1b[0m"},       {"CONNECT", "\x1b[0m"},
  };
  for (const auto& [method, want] : methods) EXPECT_EQ(MethodColour(method), want) << method;
}

TEST(AccessLogColour, Decision) {
  struct Case {
    const char* term;
    bool terminal;
    bool want;
  };
  // Colour needs a terminal and a term other than exactly "dumb". An unset or empty term does not
  // switch it off, nor does "dumb " with a trailing space.
  const Case cases[] = {
      {"xterm-256color", true, true}, {nullptr, true, true},  {"", true, true},
      {"dumb", true, false},          {"Dumb", true, true},   {"dumb ", true, true},
      {"xterm", false, false},        {"dumb", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term == nullptr ? "(unset)" : c.term);
    EXPECT_EQ(DecideColour(c.term, c.terminal), c.want) << c.terminal;
  }
}

}  // namespace
}  // namespace tallyloom::server
