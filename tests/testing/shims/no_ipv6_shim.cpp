// LD_PRELOAD shim for tests: the process can't make IPv6 sockets (socket(AF_INET6, ...) fails
// with EAFNOSUPPORT), as on a host whose kernel runs without IPv6. Every other socket is made as
// usual.
#include <dlfcn.h>
#include <sys/socket.h>

#include <cerrno>

extern "C" int socket(int domain, int type, int protocol) noexcept {
  if (domain == AF_INET6) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  using SocketFn = int (*)(int, int, int);
  static const auto next = reinterpret_cast<SocketFn>(::dlsym(RTLD_NEXT, "socket"));
  return next(domain, type, protocol);
}
