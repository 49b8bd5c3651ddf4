// Peer addresses for the access log.
#include "server/http/connection/peer_address.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstring>

#include "support/digits.h"

namespace tallyloom::server {
namespace {

// Link-local scopes are named by their interface where it has one, others by number.
void AppendScope(std::string& out, const in6_addr& address, std::uint32_t scope) {
  out += '%';
  // Matches fe80::/10: the mask keeps the second byte's top two bits, so fe80 to febf pass and
  // fec0 does not.
  const bool link_local = address.s6_addr[0] == 0xfe && (address.s6_addr[1] & 0xc0) == 0x80;
  // The low four bits of the second byte are the multicast scope, so ff02 and ff12 both match.
  const bool multicast_link_local =
      address.s6_addr[0] == 0xff && (address.s6_addr[1] & 0x0f) == 0x02;
  char name[IF_NAMESIZE];
  if ((link_local || multicast_link_local) && ::if_indextoname(scope, name) != nullptr) {
    out += name;
  } else {
    AppendDigits(out, scope);
  }
}

}  // namespace

// The address text is made from these three values, which lets ConnectionProtocol::Route keep its
// written text while they are equal.
bool operator==(const PeerAddress& a, const PeerAddress& b) {
  return a.family == b.family && a.scope == b.scope &&
         std::memcmp(&a.address, &b.address, sizeof a.address) == 0;
}

// A null, too short or other-family address yields the default PeerAddress. The length is checked
// before the copy, which also avoids relying on the caller's alignment.
PeerAddress PeerAddressOf(const sockaddr* address, std::size_t length) {
  PeerAddress peer;
  if (address == nullptr) return peer;
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in ipv4{};
    std::memcpy(&ipv4, address, sizeof ipv4);
    peer.address.s6_addr[10] = 0xff;
    peer.address.s6_addr[11] = 0xff;
    std::memcpy(&peer.address.s6_addr[12], &ipv4.sin_addr, 4);
    peer.family = PeerAddress::Family::kIpv4;
  } else if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 ipv6{};
    std::memcpy(&ipv6, address, sizeof ipv6);
    peer.address = ipv6.sin6_addr;
    peer.scope = ipv6.sin6_scope_id;
    peer.family = PeerAddress::Family::kIpv6;
  }
  return peer;
}

void AppendPeerAddressText(std::string& out, const PeerAddress& peer) {
  if (peer.family == PeerAddress::Family::kNone) return;
  if (IN6_IS_ADDR_V4MAPPED(&peer.address)) {
    // Written here rather than by inet_ntop: the dotted quad is every IPv4 peer's every request.
    for (int i = 12; i < 16; ++i) {
      if (i > 12) out += '.';
      AppendDigits(out, static_cast<unsigned>(peer.address.s6_addr[i]));
    }
    return;
  }
  char text[INET6_ADDRSTRLEN];
  if (::inet_ntop(AF_INET6, &peer.address, text, sizeof text) == nullptr) return;
  out += text;
  if (peer.scope != 0) AppendScope(out, peer.address, peer.scope);
}

}  // namespace tallyloom::server
