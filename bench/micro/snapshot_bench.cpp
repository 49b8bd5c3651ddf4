// ServerInfo() on the real Linux sources, and each of its four queries alone.
#include <benchmark/benchmark.h>

#include "server/sysinfo/sysinfo.h"

namespace {

using tallyloom::server::HostSystemQueries;
using tallyloom::server::kRootPath;

// Times a full ServerInfo() call and then the host, CPU, memory and disk queries one by one, so
// that a change in the whole can be traced to a part. The single queries take their table from
// HostSystemQueries() before the loop, which keeps that call out of their figures.
void Snapshot(benchmark::State& state) {
  for (auto _ : state) {
    auto info = tallyloom::server::ServerInfo();
    if (!info.ok()) {
      // SkipWithError only marks the run as failed and doesn't leave the loop, so the break is
      // needed.
      state.SkipWithError("ServerInfo failed");
      break;
    }
    benchmark::DoNotOptimize(info);
  }
}

void Host(benchmark::State& state) {
  const auto& queries = HostSystemQueries();
  for (auto _ : state) benchmark::DoNotOptimize(queries.host());
}

void Cpus(benchmark::State& state) {
  const auto& queries = HostSystemQueries();
  for (auto _ : state) benchmark::DoNotOptimize(queries.cpus());
}

void Memory(benchmark::State& state) {
  const auto& queries = HostSystemQueries();
  for (auto _ : state) benchmark::DoNotOptimize(queries.memory_total_bytes());
}

void Disk(benchmark::State& state) {
  const auto& queries = HostSystemQueries();
  for (auto _ : state) benchmark::DoNotOptimize(queries.disk_total_bytes(kRootPath));
}

BENCHMARK(Snapshot)->Name("ServerInfo");
BENCHMARK(Host)->Name("Query/host");
BENCHMARK(Cpus)->Name("Query/cpus");
BENCHMARK(Memory)->Name("Query/memory_total");
BENCHMARK(Disk)->Name("Query/disk_total");

}  // namespace
