// The system calls under the snapshot: the raw calls its Linux queries make, nothing around them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>

namespace {

// open + one read + close: what the snapshot pays for a small file in /proc or /etc. The
// kernel formats /proc/cpuinfo a record at a time, so one read of the first record costs the
// whole first record (its frequency included) and nothing of the others.
void ReadOnce(benchmark::State& state, const char* path, std::size_t size) {
  std::array<char, 8192> buffer;
  for (auto _ : state) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(::read(fd, buffer.data(), size));
    ::close(fd);
  }
}

void Uname(benchmark::State& state) {
  struct utsname names;
  for (auto _ : state) benchmark::DoNotOptimize(::uname(&names));
}

void CpuinfoFirstRecord(benchmark::State& state) { ReadOnce(state, "/proc/cpuinfo", 1024); }

void OsRelease(benchmark::State& state) { ReadOnce(state, "/etc/os-release", 8192); }

void Sysinfo(benchmark::State& state) {
  struct ::sysinfo info;
  for (auto _ : state) benchmark::DoNotOptimize(::sysinfo(&info));
}

void Statvfs(benchmark::State& state) {
  struct statvfs fs;
  for (auto _ : state) benchmark::DoNotOptimize(::statvfs("/", &fs));
}

// The names under Syscall/ add up to the snapshot's system-call cost in bench/report.py: keep
// one entry per system call sequence that ServerInfo() makes on Linux.
BENCHMARK(Uname)->Name("Syscall/uname");
BENCHMARK(OsRelease)->Name("Syscall/os_release_read");
BENCHMARK(CpuinfoFirstRecord)->Name("Syscall/cpuinfo_first_read");
BENCHMARK(Sysinfo)->Name("Syscall/sysinfo");
BENCHMARK(Statvfs)->Name("Syscall/statvfs_root");

}  // namespace
