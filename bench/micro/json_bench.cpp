// The record's JSON form, into a reused buffer as the route handler writes it.
#include <benchmark/benchmark.h>

#include <string>

#include "server/sysinfo/sysinfo.h"

namespace {

using tallyloom::server::SysInfo;

void Json(benchmark::State& state, const SysInfo& info) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    tallyloom::server::AppendJson(out, info);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// A record like this host's, and one whose texts need escaping and UTF-8 repair.
const SysInfo kPlain{"node-3.example", "debian", "AMD EPYC 7B13 64-Core Processor", 64271, 257018};
const SysInfo kEscaped{"node<3>&\"x\"",
                       "d\xff"
                       "bian",
                       "Model\n\x1b[1m\xe2\x80\xa8 \xc3\xa9", 18446744073709551615ull, 0};

BENCHMARK_CAPTURE(Json, plain, kPlain)->Name("Json/plain_record");
BENCHMARK_CAPTURE(Json, escaped, kEscaped)->Name("Json/escaped_record");

}  // namespace
