// SystemQueries builders shared by tests: a fixed, known host, and ways to make a query fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "server/sysinfo/sysinfo.h"

namespace tallyloom::test {

// What each fake query yields. An unset optional (or an empty CPU list) is that query failing.
struct FakeFacts {
  std::optional<server::HostFacts> host = server::HostFacts{"node-3", "darwin"};
  std::vector<server::CpuEntry> cpus = {{"Model-7 <fast> CPU"}};
  std::optional<std::uint64_t> memory_total_bytes = 17179869184;  // 16 GiB
  std::optional<std::uint64_t> disk_total_bytes = 512ull << 20;   // 512 MiB
};

// The JSON body ServerInfo + AppendJson give for the default FakeFacts.
inline constexpr std::string_view kFakeSystemJson =
    R"({"Hostname":"node-3","Platform":"darwin","CPU":"Model-7 \u003cfast\u003e CPU",)"
    R"("RAM":16384,"Disk":512})";

// Queries that yield `facts` on every call, from any number of threads at once.
inline server::SystemQueries FakeSystem(FakeFacts facts = {}) {
  return server::SystemQueries{
      [host = std::move(facts.host)] { return host; },
      [cpus = std::move(facts.cpus)] { return cpus; },
      [memory = facts.memory_total_bytes] { return memory; },
      [disk = facts.disk_total_bytes](const char*) { return disk; },
  };
}

// Queries whose snapshot always fails (the memory query yields nothing).
inline server::SystemQueries FailingSystem() {
  FakeFacts facts;
  facts.memory_total_bytes = std::nullopt;
  return FakeSystem(std::move(facts));
}

}  // namespace tallyloom::test
