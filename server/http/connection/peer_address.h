// A connection's peer as accept(2) gave it, and how the access log shows it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tallyloom::server {

// Kept small, since every idle connection holds one: the address as IPv6 (an IPv4 peer as
// ::ffff:a.b.c.d), its scope, and which family it came in.
struct PeerAddress {
  enum class Family : std::uint8_t { kNone, kIpv4, kIpv6 };
  in6_addr address{};
  std::uint32_t scope = 0;
  Family family = Family::kNone;

  friend bool operator==(const PeerAddress& a, const PeerAddress& b);
};

// From the sockaddr_in or sockaddr_in6 that accept(2) filled in; kNone for anything else. Taken
// at the accept: once the peer has reset, the socket can no longer tell it.
PeerAddress PeerAddressOf(const sockaddr* address, std::size_t length);

// Appends the address as text: an IPv4 peer that reached the dual-stack socket as ::ffff:a.b.c.d
// is shown as a.b.c.d, and an IPv6 address with a scope keeps it ("fe80::1%eth0"). Nothing for
// kNone.
void AppendPeerAddressText(std::string& out, const PeerAddress& peer);

}  // namespace tallyloom::server
