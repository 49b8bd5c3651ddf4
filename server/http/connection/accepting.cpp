// Accepting, as both cores do it.
#include "server/http/connection/accepting.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "server/console/service_lines.h"
#include "support/digits.h"

namespace tallyloom::server {
namespace {

// Holds the socket work around accepting: preparing a new connection, sorting an accept errno into
// wait or stop, growing the wait, and wording the error. Nothing is remembered between calls, so
// the caller passes the previous wait back in to get the next. The error text asks the kernel for
// the listener's address on each call, so the listener must still be open then, or the address
// comes out empty.
constexpr int kKeepAliveSeconds = 15;

// The listener's address as "[::]:8088" or "0.0.0.0:8088"; empty when the system can't tell it.
std::string LocalAddressText(int listener) {
  // Large enough for either address family; the family field read back decides which cast is
  // valid.
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &size) != 0) return {};
  char address[INET6_ADDRSTRLEN] = {};
  std::string text;
  std::uint16_t port = 0;
  if (local.ss_family == AF_INET6) {
    const auto& ipv6 = reinterpret_cast<const sockaddr_in6&>(local);
    if (::inet_ntop(AF_INET6, &ipv6.sin6_addr, address, sizeof address) == nullptr) return {};
    text = std::string("[") + address + "]";
    // The port is stored in network byte order: without ntohs, 8088 would print as 38943 on a
    // little-endian machine.
    port = ntohs(ipv6.sin6_port);
  } else if (local.ss_family == AF_INET) {
    const auto& ipv4 = reinterpret_cast<const sockaddr_in&>(local);
    if (::inet_ntop(AF_INET, &ipv4.sin_addr, address, sizeof address) == nullptr) return {};
    text = address;
    port = ntohs(ipv4.sin_port);
  } else {
    return {};
  }
  text += ':';
  AppendDigits(text, port);
  return text;
}

}  // namespace

void ConfigureConnection(int fd) {
  const int on = 1;
  // Used both as the idle time before the first probe and as the gap between probes; the number of
  // unanswered probes allowed stays the system's.
  const int seconds = kKeepAliveSeconds;
  // Options a peer can't observe in a way that matters: a failure leaves the defaults.
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

bool IsTemporaryAcceptError(int error_number) {
  switch (error_number) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case EPERM:
    case ETIMEDOUT:
    // Linux passes a pending connection's network errors on through accept.
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    // Errors such as EBADF or EINVAL land here, since waiting would not cure them.
    default:
      return false;
  }
}

std::chrono::milliseconds NextAcceptDelay(std::chrono::milliseconds previous) {
  using std::chrono::milliseconds;
  // Zero needs its own case because doubling it would stay zero; the waits then run 5, 10, 20 and
  // so on to 640, and 1280 is cut to 1000.
  if (previous <= milliseconds(0)) return milliseconds(5);
  return std::min(previous * 2, milliseconds(1000));
}

std::string TextOfAcceptError(int listener, int error_number) {
  return AcceptErrorText(LocalAddressText(listener), error_number);
}

}  // namespace tallyloom::server
