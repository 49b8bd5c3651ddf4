// How the access log shows a peer's address.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <string>

namespace tallyloom::server {

// The peer's address as accept(2) gave it (a sockaddr_in or sockaddr_in6), as text: an IPv4 peer
// that reached the dual-stack socket as ::ffff:a.b.c.d is shown as a.b.c.d, and an IPv6 address
// with a scope keeps it ("fe80::1%eth0"). Empty when it is neither family or can't be written.
// Taken at the accept: once the peer has reset, the socket can no longer tell it.
std::string PeerAddressText(const sockaddr* address, std::size_t length);

}  // namespace tallyloom::server
