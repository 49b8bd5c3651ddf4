// The snapshot's failure rules over the four queries, and the record's JSON form.
#include "server/sysinfo/sysinfo.h"

#include "server/sysinfo/json.h"
#include "support/digits.h"

namespace tallyloom::server {
namespace {

// What query yields; an empty result, which fails the snapshot, when the seam leaves it unset.
template <class Query, class... Args>
auto AskIfSet(const Query& query, Args... args) -> decltype(query(args...)) {
  if (!query) return {};
  return query(args...);
}

// Adds one failed query to the snapshot's error text.
void AddFailure(std::string& failures, const char* what) {
  failures += failures.empty() ? "system snapshot failed: " : "; ";
  failures += what;
}

}  // namespace

Result<SysInfo> ServerInfo(const SystemQueries& queries) {
  // Every query runs before any result is looked at.
  std::optional<HostFacts> host = AskIfSet(queries.host);
  std::vector<CpuEntry> cpus = AskIfSet(queries.cpus);
  const std::optional<std::uint64_t> memory = AskIfSet(queries.memory_total_bytes);
  const std::optional<std::uint64_t> disk = AskIfSet(queries.disk_total_bytes, kRootPath);

  std::string failures;
  if (!host) AddFailure(failures, "the host query yielded no result");
  if (cpus.empty()) AddFailure(failures, "the CPU list is empty");
  if (!memory) AddFailure(failures, "the memory query yielded no result");
  if (!disk) AddFailure(failures, "the disk query yielded no result");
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
