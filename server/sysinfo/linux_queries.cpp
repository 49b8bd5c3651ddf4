// The Linux sources of the snapshot: uname(2), os-release, /proc/cpuinfo, sysinfo(2), statvfs(3).
#include "server/sysinfo/linux_queries.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include "server/sysinfo/cpuinfo.h"
#include "server/sysinfo/os_release.h"
#include "server/sysinfo/values.h"
#include "support/ascii.h"

namespace tallyloom::server {
namespace {

// Closes the descriptor on every path out of a reader.
class Fd {
 public:
  explicit Fd(const char* path) : fd_(::open(path, O_RDONLY | O_CLOEXEC)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Bytes read (0 at the end), or -1 on an error.
  ssize_t Read(std::span<char> into) const {
    ssize_t n;
    do {
      n = ::read(fd_, into.data(), into.size());
    } while (n < 0 && errno == EINTR);
    return n;
  }

 private:
  int fd_;
};

// An os-release file is a few hundred bytes; one larger than this is read only this far.
constexpr std::size_t kOsReleaseLimit = 8192;

// The file's ID, or "" when it names none or can't be read.
std::string OsReleaseIdOf(const char* path) {
  Fd file(path);
  if (!file.ok()) return {};
  char buffer[kOsReleaseLimit];
  std::size_t used = 0;
  while (used < sizeof buffer) {
    const ssize_t n = file.Read(std::span(buffer + used, sizeof buffer - used));
    if (n < 0) return {};
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  std::string_view text(buffer, used);
  if (used == sizeof buffer) {
    // Cut off: the last line may be a cut-short assignment, so it doesn't count.
    const std::size_t nl = text.rfind('\n');
    text = text.substr(0, nl == std::string_view::npos ? 0 : nl + 1);
  }
  return ParseOsReleaseId(text);
}

}  // namespace

std::string LinuxPlatform(std::initializer_list<const char*> os_release_paths,
                          std::string_view kernel_name) {
  for (const char* path : os_release_paths) {
    std::string id = OsReleaseIdOf(path);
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
                   LinuxPlatform({"/etc/os-release", "/usr/lib/os-release"}, names.sysname)};
}

std::vector<CpuEntry> ReadCpuList(const char* path, std::size_t max_records) {
  Fd file(path);
  if (!file.ok()) return {};
  CpuInfoScanner scanner(max_records);
  // Small reads on purpose: the kernel formats records until a read's size is reached.
  char buffer[1024];
  for (;;) {
    const ssize_t n = file.Read(buffer);
    if (n < 0) return {};
    if (n == 0) break;
    if (!scanner.Feed(std::string_view(buffer, static_cast<std::size_t>(n)))) break;
  }
  return std::move(scanner).Take();
}

std::vector<CpuEntry> LinuxCpus() { return ReadCpuList("/proc/cpuinfo", 1); }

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
