// SysInfo and ServerInfo: a fresh snapshot of the host, taken on every request.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/result.h"

namespace tallyloom::server {

// The node information record. Field names are part of the wire form: peers read the JSON keys
// "Hostname", "Platform", "CPU", "RAM" and "Disk" exactly as declared here.
struct SysInfo {
  std::string Hostname;
  std::string Platform;
  std::string CPU;
  std::uint64_t RAM = 0;   // MiB, rounded down
  std::uint64_t Disk = 0;  // MiB, rounded down
};

struct HostFacts {
  std::string hostname;
  std::string platform;  // lower case; may be empty
};

struct CpuEntry {
  std::string model_name;  // may be empty
};

// The system-information facility as four queries, so tests can replace the operating system.
// A query that fails yields no result (or, for the CPU query, an empty list); a text that the
// system couldn't supply is an empty string, not a failure. Since only the first CPU entry is
// used, a CPU query may stop after it (the Linux one does). All four must be safe to call from
// several threads at once.
struct SystemQueries {
  std::function<std::optional<HostFacts>()> host;
  std::function<std::vector<CpuEntry>()> cpus;
  std::function<std::optional<std::uint64_t>()> memory_total_bytes;
  std::function<std::optional<std::uint64_t>(const char* path)> disk_total_bytes;
};

// The path whose file system the record's Disk measures. Fixed: no option changes it.
inline constexpr const char* kRootPath = "/";

// The queries of the operating system this binary was built for (Linux or macOS).
// Built on first use, never by a static constructor.
const SystemQueries& HostSystemQueries();

// Runs all four queries, in order (the disk query on kRootPath), then fails if any of them
// failed: no host facts, an empty CPU list, no memory or no disk total. No partial record. An
// unset query counts as a failed one. Only the first CPU entry's model name is used. Keeps
// nothing between calls and takes no lock: safe on several threads when the queries are.
Result<SysInfo> ServerInfo(const SystemQueries& queries);
Result<SysInfo> ServerInfo();

// Byte count to MiB, remainder dropped: 1048575 -> 0, 1048576 -> 1.
constexpr std::uint64_t ToMiB(std::uint64_t bytes) { return bytes >> 20; }

// Appends the record's JSON form: {"Hostname":...,"Platform":...,"CPU":...,"RAM":N,"Disk":N}
// with no whitespace and no line end. Texts are escaped HTML-safe, and every byte at which no
// valid UTF-8 sequence begins becomes \ufffd, so the output is always valid UTF-8.
void AppendJson(std::string& out, const SysInfo& info);

}  // namespace tallyloom::server
