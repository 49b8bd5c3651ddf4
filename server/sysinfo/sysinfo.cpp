// The snapshot's failure rules over the four queries, and the record's JSON form.
#include "server/sysinfo/sysinfo.h"

#include "server/sysinfo/json.h"
#include "support/digits.h"

namespace tallyloom::server {
namespace {

template <class Query, class... Args>
auto Run(const Query& query, Args... args) -> decltype(query(args...)) {
  if (!query) return {};
  return query(args...);
}

void Note(std::string& failures, const char* what) {
  failures += failures.empty() ? "system snapshot failed: " : "; ";
  failures += what;
}

}  // namespace

Result<SysInfo> ServerInfo(const SystemQueries& queries) {
  // Every query runs before any result is looked at.
  std::optional<HostFacts> host = Run(queries.host);
  std::vector<CpuEntry> cpus = Run(queries.cpus);
  const std::optional<std::uint64_t> memory = Run(queries.memory_total_bytes);
  const std::optional<std::uint64_t> disk = Run(queries.disk_total_bytes, kRootPath);

  std::string failures;
  if (!host) Note(failures, "the host query yielded no result");
  if (cpus.empty()) Note(failures, "the CPU list is empty");
  if (!memory) Note(failures, "the memory query yielded no result");
  if (!disk) Note(failures, "the disk query yielded no result");
  if (!failures.empty()) return Error{std::move(failures)};

  return SysInfo{std::move(host->hostname), std::move(host->platform),
                 std::move(cpus.front().model_name), ToMiB(*memory), ToMiB(*disk)};
}

Result<SysInfo> ServerInfo() { return ServerInfo(HostSystemQueries()); }

void AppendJson(std::string& out, const SysInfo& info) {
  out.reserve(out.size() + 64 + info.Hostname.size() + info.Platform.size() + info.CPU.size());
  out += "{\"Hostname\":";
  AppendJsonString(out, info.Hostname);
  out += ",\"Platform\":";
  AppendJsonString(out, info.Platform);
  out += ",\"CPU\":";
  AppendJsonString(out, info.CPU);
  out += ",\"RAM\":";
  AppendDigits(out, info.RAM);
  out += ",\"Disk\":";
  AppendDigits(out, info.Disk);
  out += '}';
}

}  // namespace tallyloom::server
