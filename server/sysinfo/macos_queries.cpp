// The macOS sources of the snapshot: a few kernel parameters, the VM statistics call and statfs.
#include "server/sysinfo/macos_queries.h"

#include <utility>

#include "server/sysinfo/values.h"
#include "support/ascii.h"

namespace tallyloom::server {
namespace {

// A string parameter comes with its terminating NUL, which is no part of the text.
std::string WithoutNul(std::string text) {
  // At most one NUL goes, and only from the end: "Darwin\0" becomes "Darwin", while text without
  // one, or empty text, comes back unchanged.
  if (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

}  // namespace

std::optional<HostFacts> MacHost(const MacKernel& kernel) {
  std::optional<std::string> hostname = kernel.ParameterString("kern.hostname");
  if (!hostname) return std::nullopt;
  // Only a missing host name fails the query; a missing type becomes "", which passes through both
  // steps below unchanged.
  std::string platform = WithoutNul(kernel.ParameterString("kern.ostype").value_or(""));
  LowerAscii(platform);
  return HostFacts{WithoutNul(std::move(*hostname)), std::move(platform)};
}

std::vector<CpuEntry> MacCpus(const MacKernel& kernel) {
  // Only whether the parameter reads matters here; the frequency itself is discarded.
  const bool rated = kernel.ParameterUint64("hw.cpufrequency").has_value();
  std::optional<std::string> brand = kernel.ParameterString("machdep.cpu.brand_string");
  if (!rated && !brand) return {};
  // One default entry is enough, since ServerInfo rejects an empty list and reads only the front.
  // Without a brand string its model name stays "".
  std::vector<CpuEntry> cpus(1);
  if (brand) cpus.front().model_name = WithoutNul(std::move(*brand));
  return cpus;
}

std::optional<std::uint64_t> MacMemoryTotalBytes(const MacKernel& kernel) {
  const std::optional<std::uint64_t> bytes = kernel.ParameterUint64("hw.memsize");
  // The statistics act purely as a condition: no figure from them enters the total, and they
  // aren't asked for when the size is missing.
  if (!bytes || !kernel.VmStatisticsReadable()) return std::nullopt;
  return bytes;
}

std::optional<std::uint64_t> MacDiskTotalBytes(const MacKernel& kernel, const char* path) {
  const std::optional<MacKernel::FsTotals> fs = kernel.FileSystemTotals(path);
  if (!fs) return std::nullopt;
  // 1000 blocks of 4096 bytes give 4096000; 2^52 such blocks would need 2^64, which yields no
  // result.
  return ByteTotal(fs->blocks, fs->block_size);
}

SystemQueries MacSystemQueries(const MacKernel& kernel) {
  // Each closure copies this pointer, so all four use the caller's object. They fill the fields of
  // SystemQueries by position and must keep that order.
  const MacKernel* k = &kernel;
  return SystemQueries{
      [k] { return MacHost(*k); },
      [k] { return MacCpus(*k); },
      [k] { return MacMemoryTotalBytes(*k); },
      [k](const char* path) { return MacDiskTotalBytes(*k, path); },
  };
}

}  // namespace tallyloom::server
