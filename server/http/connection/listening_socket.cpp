// Opening the listening socket, or taking the one handed over.
#include "server/http/connection/listening_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "server/console/service_lines.h"
#include "support/digits.h"

namespace tallyloom::server {
namespace {

// Multipath TCP's protocol number, where the C library's headers don't name it yet.
constexpr int kMultipathTcp = 262;

Error ListenError(std::string_view address, std::string_view call, int error_number) {
  return Error{ListenErrorText(address, call, error_number)};
}

// Closes the descriptor unless it is handed on (Release).
class OwnedDescriptor {
 public:
  explicit OwnedDescriptor(int fd) : fd_(fd) {}
  ~OwnedDescriptor() {
    // A descriptor of -1 means there is nothing left to close, the state Release leaves behind.
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedDescriptor(const OwnedDescriptor&) = delete;
  OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Returns 0 or the errno of the failed call, so that a caller can name the cause or ignore it.
int SocketOption(int fd, int level, int name, int& value) {
  socklen_t size = sizeof value;
  return ::getsockopt(fd, level, name, &value, &size) == 0 ? 0 : errno;
}

// Any family but AF_INET is read as IPv6, so AdoptListeningSocket checks the family before it
// calls this.
std::uint16_t PortOf(const sockaddr_storage& local) {
  if (local.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
}

// Both options are set before bind, since they govern how the address is claimed. On an error the
// descriptor stays open; closing it is the caller's part.
Status<> BindAndListen(int fd, bool ipv6, std::uint16_t port, std::string_view address) {
  const int on = 1;
  const int off = 0;
  // The system's default for IPV6_V6ONLY can be configured, so it is turned off explicitly: left
  // on, the socket would take no IPv4 peers.
  if (ipv6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    return ListenError(address, "setsockopt", errno);
  }
  // Without this, a restart could fail with "address already in use" while connections of the
  // previous process are still in TIME_WAIT.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return ListenError(address, "setsockopt", errno);
  }
  sockaddr_in6 any6{};
  sockaddr_in any4{};
  any6.sin6_family = AF_INET6;
  any6.sin6_port = htons(port);
  any6.sin6_addr = in6addr_any;
  any4.sin_family = AF_INET;
  any4.sin_port = htons(port);
  any4.sin_addr.s_addr = htonl(INADDR_ANY);
  const int bound = ipv6 ? ::bind(fd, reinterpret_cast<const sockaddr*>(&any6), sizeof any6)
                         : ::bind(fd, reinterpret_cast<const sockaddr*>(&any4), sizeof any4);
  if (bound != 0) return ListenError(address, "bind", errno);
  if (::listen(fd, SOMAXCONN) != 0) return ListenError(address, "listen", errno);
  return Done{};
}

}  // namespace

Result<int> OpenListeningSocket(std::uint16_t port, std::string_view address) {
  bool ipv6 = true;
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  // Only a missing IPv6 family leads to IPv4. Other failures, such as running out of descriptors,
  // keep their errno and are reported below.
  if (fd < 0 && errno == EAFNOSUPPORT) {
    ipv6 = false;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  }
  if (fd < 0) return ListenError(address, "socket", errno);
  // From here on an early return closes the socket.
  OwnedDescriptor socket(fd);
  if (Status<> listening = BindAndListen(fd, ipv6, port, address); !listening.ok()) {
    return listening.error();
  }
  // The value is taken out before the destructor runs, which then finds -1 and leaves the returned
  // descriptor open.
  return socket.Release();
}

Error AdoptError(std::string_view address, int fd, std::string_view why) {
  std::string text = "listen tcp ";
  text += address;
  text += ": passed socket ";
  AppendDigits(text, fd);
  text += ": ";
  text += why;
  return Error{std::move(text)};
}

// The descriptor is never put in an OwnedDescriptor, so no error return closes it.
Result<int> AdoptListeningSocket(const Result<int>& passed, std::uint16_t port,
                                 std::string_view address) {
  if (!passed.ok()) {
    return Error{"listen tcp " + std::string(address) + ": " + passed.error().message};
  }
  const int fd = *passed;
  int type = 0;
  // Both start at 0 because the results of their queries are ignored below: if SO_PROTOCOL can't
  // be read, 0 matches neither protocol and the socket is refused as not TCP; if SO_ACCEPTCONN
  // can't, it is refused as not listening.
  int protocol = 0;
  int listening = 0;
  // Asked first and checked, so a number that is closed or isn't a socket is reported with the
  // system's own reason.
  if (const int error = SocketOption(fd, SOL_SOCKET, SO_TYPE, type); error != 0) {
    return AdoptError(address, fd, SystemCallErrorText("getsockopt", error));
  }
  (void)SocketOption(fd, SOL_SOCKET, SO_PROTOCOL, protocol);
  (void)SocketOption(fd, SOL_SOCKET, SO_ACCEPTCONN, listening);
  sockaddr_storage local{};
  socklen_t local_size = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) {
    return AdoptError(address, fd, SystemCallErrorText("getsockname", errno));
  }
  const bool inet = local.ss_family == AF_INET || local.ss_family == AF_INET6;
  const bool tcp = protocol == IPPROTO_TCP || protocol == kMultipathTcp;
  if (!inet || type != SOCK_STREAM || !tcp) return AdoptError(address, fd, "not a TCP socket");
  if (listening == 0) return AdoptError(address, fd, "not listening");
  // With port 8088 wanted and a socket bound to 9090, the reason reads "on port 9090, not 8088".
  if (const std::uint16_t bound = PortOf(local); bound != port) {
    std::string why = "on port ";
    AppendDigits(why, bound);
    why += ", not ";
    AppendDigits(why, port);
    return AdoptError(address, fd, why);
  }
  return fd;
}

Result<int> MakeListeningSocket(const std::optional<Result<int>>& passed, std::uint16_t port,
                                std::string_view address) {
  // This tests whether anything was handed over, not whether it is usable: a passed error is
  // reported, and no socket is opened in its place.
  if (passed) return AdoptListeningSocket(*passed, port, address);
  return OpenListeningSocket(port, address);
}

// Asks the system rather than remembering the requested port, so a socket bound with port 0 yields
// the port the kernel picked.
std::uint16_t LocalPort(int fd) {
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) return 0;
  return PortOf(local);
}

}  // namespace tallyloom::server
