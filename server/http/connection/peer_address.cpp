// Peer addresses for the access log.
#include "server/http/connection/peer_address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include "support/digits.h"

namespace tallyloom::server {
namespace {

std::string Ipv4Text(const void* address) {
  char text[INET_ADDRSTRLEN];
  if (::inet_ntop(AF_INET, address, text, sizeof text) == nullptr) return {};
  return text;
}

// Link-local scopes are named by their interface where it has one, others by number.
void AppendScope(std::string& text, const in6_addr& address, std::uint32_t scope) {
  text += '%';
  const bool link_local = address.s6_addr[0] == 0xfe && (address.s6_addr[1] & 0xc0) == 0x80;
  const bool multicast_link_local =
      address.s6_addr[0] == 0xff && (address.s6_addr[1] & 0x0f) == 0x02;
  char name[IF_NAMESIZE];
  if ((link_local || multicast_link_local) && ::if_indextoname(scope, name) != nullptr) {
    text += name;
  } else {
    AppendDigits(text, scope);
  }
}

std::string Ipv6Text(const sockaddr_in6& peer) {
  if (IN6_IS_ADDR_V4MAPPED(&peer.sin6_addr)) return Ipv4Text(&peer.sin6_addr.s6_addr[12]);
  char text[INET6_ADDRSTRLEN];
  if (::inet_ntop(AF_INET6, &peer.sin6_addr, text, sizeof text) == nullptr) return {};
  std::string written(text);
  if (peer.sin6_scope_id != 0) AppendScope(written, peer.sin6_addr, peer.sin6_scope_id);
  return written;
}

}  // namespace

std::string PeerAddressText(const sockaddr* address, std::size_t length) {
  if (address == nullptr) return {};
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in peer{};
    std::memcpy(&peer, address, sizeof peer);
    return Ipv4Text(&peer.sin_addr);
  }
  if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 peer{};
    std::memcpy(&peer, address, sizeof peer);
    return Ipv6Text(peer);
  }
  return {};
}

}  // namespace tallyloom::server
