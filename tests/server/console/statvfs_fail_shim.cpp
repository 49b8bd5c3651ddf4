// LD_PRELOAD shim for tests: the file-system queries of "/" fail with EIO, so the node's snapshot
// fails and its failure report can be seen; every other path reaches the C library.
#include <dlfcn.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

namespace {

bool IsRoot(const char* path) { return path != nullptr && std::strcmp(path, "/") == 0; }

template <class Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int statvfs(const char* path, struct statvfs* buf) {
  if (IsRoot(path)) return errno = EIO, -1;
  static const auto next = Next<int (*)(const char*, struct statvfs*)>("statvfs");
  return next(path, buf);
}

int statvfs64(const char* path, struct statvfs64* buf) {
  if (IsRoot(path)) return errno = EIO, -1;
  static const auto next = Next<int (*)(const char*, struct statvfs64*)>("statvfs64");
  return next(path, buf);
}

int statfs(const char* path, struct statfs* buf) {
  if (IsRoot(path)) return errno = EIO, -1;
  static const auto next = Next<int (*)(const char*, struct statfs*)>("statfs");
  return next(path, buf);
}

int statfs64(const char* path, struct statfs64* buf) {
  if (IsRoot(path)) return errno = EIO, -1;
  static const auto next = Next<int (*)(const char*, struct statfs64*)>("statfs64");
  return next(path, buf);
}

}  // extern "C"
