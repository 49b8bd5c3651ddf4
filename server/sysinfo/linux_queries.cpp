// The Linux sources of the snapshot: uname(2), os-release, /proc/cpuinfo, sysinfo(2), statvfs(3).
#include "server/sysinfo/linux_queries.h"

#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <algorithm>

#include "server/sysinfo/cpuinfo.h"
#include "server/sysinfo/os_release.h"
#include "server/sysinfo/values.h"
#include "support/ascii.h"

namespace tallyloom::server {
namespace {

// An os-release file is a few hundred bytes; one larger than this is read only this far.
constexpr std::size_t kOsReleaseLimit = 8192;
// The first record of /proc/cpuinfo is a few KiB at most; a file whose first record goes on
// further than this is not read on (a regular file mounted over the path may be of any size).
constexpr off_t kCpuInfoLimit = 65536;

// The ID of the file open on `fd`, "" when it names none; empty when it can't be read.
std::optional<std::string> OsReleaseIdOf(int fd) {
  char buffer[kOsReleaseLimit];
  // A regular file's read returns all it holds up to the size asked, so one read takes it whole.
  const ssize_t n = ReadAt(fd, buffer, 0);
  if (n < 0) return std::nullopt;
  const auto used = static_cast<std::size_t>(n);
  std::string_view text(buffer, used);
  if (used == sizeof buffer) {
    // Cut off: the last line may be a cut-short assignment, so it doesn't count.
    const std::size_t nl = text.rfind('\n');
    text = text.substr(0, nl == std::string_view::npos ? 0 : nl + 1);
  }
  return ParseOsReleaseId(text);
}

std::optional<std::vector<CpuEntry>> CpuListOf(int fd, std::size_t max_records) {
  CpuInfoScanner scanner(max_records);
  // Small reads on purpose: the kernel formats records until a read's size is reached.
  char buffer[1024];
  off_t offset = 0;
  while (offset < kCpuInfoLimit) {
    const auto want = std::min<off_t>(sizeof buffer, kCpuInfoLimit - offset);
    const ssize_t n = ReadAt(fd, std::span(buffer, static_cast<std::size_t>(want)), offset);
    if (n < 0) return std::nullopt;
    if (n == 0 || !scanner.Feed(std::string_view(buffer, static_cast<std::size_t>(n)))) {
      return std::move(scanner).Take();
    }
    offset += n;
  }
  // The limit reached with the records still open to change: none of them is known.
  return std::vector<CpuEntry>();
}

}  // namespace

LinuxFiles& ThisThreadsLinuxFiles() {
  thread_local LinuxFiles files;
  return files;
}

std::string LinuxPlatform(std::span<KeptOpenFile> os_release_files, std::string_view kernel_name) {
  for (KeptOpenFile& file : os_release_files) {
    std::string id = file.ReadWith(OsReleaseIdOf).value_or(std::string());
    if (!id.empty()) {
      LowerAscii(id);
      return id;
    }
  }
  std::string name(kernel_name);
  LowerAscii(name);
  return name;
}

std::optional<HostFacts> LinuxHost() {
  struct utsname names;
  if (::uname(&names) != 0) return std::nullopt;
  return HostFacts{names.nodename,
                   LinuxPlatform(ThisThreadsLinuxFiles().os_release, names.sysname)};
}

std::vector<CpuEntry> ReadCpuList(KeptOpenFile& file, std::size_t max_records) {
  return file.ReadWith([max_records](int fd) { return CpuListOf(fd, max_records); })
      .value_or(std::vector<CpuEntry>());
}

std::vector<CpuEntry> LinuxCpus() { return ReadCpuList(ThisThreadsLinuxFiles().cpuinfo, 1); }

std::optional<std::uint64_t> LinuxMemoryTotalBytes() {
  struct ::sysinfo info;
  if (::sysinfo(&info) != 0) return std::nullopt;
  return ByteTotal(info.totalram, info.mem_unit);
}

std::optional<std::uint64_t> LinuxDiskTotalBytes(const char* path) {
  struct statvfs fs;
  if (::statvfs(path, &fs) != 0) return std::nullopt;
  return ByteTotal(fs.f_blocks, fs.f_frsize);
}

const SystemQueries& LinuxSystemQueries() {
  static const SystemQueries queries{LinuxHost, LinuxCpus, LinuxMemoryTotalBytes,
                                     LinuxDiskTotalBytes};
  return queries;
}

}  // namespace tallyloom::server
