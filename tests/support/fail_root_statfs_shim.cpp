// LD_PRELOAD shim for tests: statvfs and statfs of "/" fail with EIO, so the node's snapshot
// fails from outside the process. With TALLYLOOM_FAIL_ROOT_STATFS unset they always fail; with it
// set, only while the file it names exists, so a test can end the outage and see the recovery.
// With TALLYLOOM_ROOT_STATFS_SIZES set instead to "blocks:fragment_size:block_size" the calls on
// "/" succeed and report those sizes, for a file system whose two sizes differ. Every other path
// passes through to the C library.
#include <dlfcn.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool RootFails(const char* path) {
  if (path == nullptr || std::strcmp(path, "/") != 0) return false;
  if (std::getenv("TALLYLOOM_ROOT_STATFS_SIZES") != nullptr) return false;
  const char* flag = std::getenv("TALLYLOOM_FAIL_ROOT_STATFS");
  return flag == nullptr || ::access(flag, F_OK) == 0;
}

// The sizes TALLYLOOM_ROOT_STATFS_SIZES asks for, written over what the C library reported.
template <class Stat>
void ReportSizes(const char* path, Stat* buf) {
  const char* sizes = std::getenv("TALLYLOOM_ROOT_STATFS_SIZES");
  if (sizes == nullptr || path == nullptr || std::strcmp(path, "/") != 0) return;
  unsigned long long blocks = 0, fragment = 0, block = 0;
  if (std::sscanf(sizes, "%llu:%llu:%llu", &blocks, &fragment, &block) != 3) return;
  buf->f_blocks = blocks;
  buf->f_frsize = fragment;
  buf->f_bsize = block;
}

template <class Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

#define TALLYLOOM_SHIM(name, type)                                            \
  extern "C" int name(const char* path, struct type* buf) noexcept {          \
    if (RootFails(path)) {                                                    \
      errno = EIO;                                                            \
      return -1;                                                              \
    }                                                                         \
    static const auto next = Next<int (*)(const char*, struct type*)>(#name); \
    const int result = next(path, buf);                                       \
    if (result == 0) ReportSizes(path, buf);                                  \
    return result;                                                            \
  }

TALLYLOOM_SHIM(statvfs, statvfs)
TALLYLOOM_SHIM(statvfs64, statvfs64)
TALLYLOOM_SHIM(statfs, statfs)
TALLYLOOM_SHIM(statfs64, statfs64)
