// LD_PRELOAD shim for tests: statvfs and statfs of "/" fail with EIO, so the node's snapshot
// fails from outside the process. With TALLYLOOM_FAIL_ROOT_STATFS unset they always fail; with it
// set, only while the file it names exists, so a test can end the outage and see the recovery.
// Every other path passes through to the C library.
#include <dlfcn.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool RootFails(const char* path) {
  if (path == nullptr || std::strcmp(path, "/") != 0) return false;
  const char* flag = std::getenv("TALLYLOOM_FAIL_ROOT_STATFS");
  return flag == nullptr || ::access(flag, F_OK) == 0;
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
    return next(path, buf);                                                   \
  }

TALLYLOOM_SHIM(statvfs, statvfs)
TALLYLOOM_SHIM(statvfs64, statvfs64)
TALLYLOOM_SHIM(statfs, statfs)
TALLYLOOM_SHIM(statfs64, statfs64)
