// The system calls under the snapshot: the raw calls its Linux queries make, nothing around them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>

namespace {

// open + one read + close: what a small file in /proc or /etc costs read afresh, as the snapshot
// still does when a kept descriptor can't be had. The kernel formats /proc/cpuinfo a record at a
// time, so one read of the first record costs the whole first record (its frequency included) and
// nothing of the others.
void OpenReadClose(benchmark::State& state, const char* path, std::size_t size) {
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

// How the snapshot checks that a path still names the kept file before it reads it: a stat of
// the path, or (for a file of /proc, which only a mount can replace) a poll of the thread's
// mountinfo for a changed mount.
enum class Check { kStatPath, kPollMounts };

// One pread from offset 0 on a descriptor kept open, after the check.
void KeptRead(benchmark::State& state, const char* path, std::size_t size, Check check) {
  std::array<char, 8192> buffer;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  const int mounts = ::open("/proc/thread-self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0 || mounts < 0) {
    state.SkipWithError("open failed");
    return;
  }
  struct stat now;
  pollfd watch{mounts, POLLPRI, 0};
  for (auto _ : state) {
    if (check == Check::kStatPath) {
      benchmark::DoNotOptimize(::stat(path, &now));
    } else {
      benchmark::DoNotOptimize(::poll(&watch, 1, 0));
    }
    benchmark::DoNotOptimize(::pread(fd, buffer.data(), size, 0));
  }
  ::close(mounts);
  ::close(fd);
}

void Uname(benchmark::State& state) {
  struct utsname names;
  for (auto _ : state) benchmark::DoNotOptimize(::uname(&names));
}

void CpuinfoKept(benchmark::State& state) {
  KeptRead(state, "/proc/cpuinfo", 1024, Check::kPollMounts);
}

// The checks alone: what seeing a file mounted over /proc/cpuinfo costs each snapshot, the way
// it is seen and the stat of the path it saves.
void CpuinfoPollMounts(benchmark::State& state) {
  const int mounts = ::open("/proc/thread-self/mountinfo", O_RDONLY | O_CLOEXEC);
  pollfd watch{mounts, POLLPRI, 0};
  for (auto _ : state) benchmark::DoNotOptimize(::poll(&watch, 1, 0));
  ::close(mounts);
}

void CpuinfoStat(benchmark::State& state) {
  struct stat now;
  for (auto _ : state) benchmark::DoNotOptimize(::stat("/proc/cpuinfo", &now));
}

void OsReleaseKept(benchmark::State& state) {
  KeptRead(state, "/etc/os-release", 8192, Check::kStatPath);
}

void CpuinfoAfresh(benchmark::State& state) { OpenReadClose(state, "/proc/cpuinfo", 1024); }

void OsReleaseAfresh(benchmark::State& state) { OpenReadClose(state, "/etc/os-release", 8192); }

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
BENCHMARK(OsReleaseKept)->Name("Syscall/os_release_stat_pread");
BENCHMARK(CpuinfoKept)->Name("Syscall/cpuinfo_poll_pread");
BENCHMARK(Sysinfo)->Name("Syscall/sysinfo");
BENCHMARK(Statvfs)->Name("Syscall/statvfs_root");
// What the two files cost read afresh each time: the snapshot's way before it kept them open, and
// its way still when a kept descriptor fails.
BENCHMARK(OsReleaseAfresh)->Name("Afresh/os_release_read");
BENCHMARK(CpuinfoAfresh)->Name("Afresh/cpuinfo_first_read");
// Parts of a sequence above, timed on their own.
BENCHMARK(CpuinfoPollMounts)->Name("Part/cpuinfo_poll_mounts");
BENCHMARK(CpuinfoStat)->Name("Part/cpuinfo_stat");

}  // namespace
