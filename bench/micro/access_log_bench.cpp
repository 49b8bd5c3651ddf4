// The access-log line and the path quoting inside it, into a reused buffer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/console/access_log.h"
#include "support/clock.h"
#include "support/quote.h"

namespace {

using tallyloom::server::AccessLogEntry;

// Times the formatting of one access-log line, with and without colour, with a fresh time stamp,
// and the quoting of a path alone. Entry supplies one fixed record, so passes differ only in the
// stamp that LineWithClock replaces. Each loop clears and refills a single string, which keeps its
// capacity between passes.
AccessLogEntry Entry() {
  AccessLogEntry entry;
  entry.finished_stamp = "2026/12/21 - 00:00:00";
  entry.status = 200;
  entry.latency = std::chrono::nanoseconds(512345);
  entry.client_ip = "127.0.0.1";
  entry.method = "GET";
  entry.path = "/server_info";
  return entry;
}

void Line(benchmark::State& state, bool colour) {
  const AccessLogEntry entry = Entry();
  std::string out;
  for (auto _ : state) {
    out.clear();
    tallyloom::server::AppendAccessLogLine(out, entry, colour);
    // Without this use of the result the compiler could drop the formatting as dead work.
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// The whole per-request formatting work: the stamp of now (cached per second) and the line.
void LineWithClock(benchmark::State& state) {
  // Not const, unlike in Line, because every pass overwrites the stamp.
  AccessLogEntry entry = Entry();
  std::string out;
  for (auto _ : state) {
    entry.finished_stamp = tallyloom::CachedAccessStamp(std::chrono::system_clock::now());
    out.clear();
    tallyloom::server::AppendAccessLogLine(out, entry, false);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void Quote(benchmark::State& state, std::string_view path) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    tallyloom::AppendQuoted(out, path);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts input bytes, not the longer quoted output: "/server_info" adds 12 per pass.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(path.size()));
}

BENCHMARK_CAPTURE(Line, plain, false)->Name("AccessLog/line");
BENCHMARK_CAPTURE(Line, colour, true)->Name("AccessLog/line_colour");
BENCHMARK(LineWithClock)->Name("AccessLog/line_with_clock");
BENCHMARK_CAPTURE(Quote, route, std::string_view("/server_info"))->Name("Quote/route_path");
// The literal is split before "end" because a hex escape takes in every hex digit behind it, so
// the "e" would become part of the escape.
BENCHMARK_CAPTURE(Quote, mixed,
                  std::string_view("/files/r\xc3\xa9sum\xc3\xa9\n\"draft\"\t\xff/\xe2\x80\xa8"
                                   "end?x=1&y=\x7f"))
    ->Name("Quote/escapes_and_utf8");

}  // namespace
