// How the access log shows a peer's address.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>

namespace tallyloom::server {

// The address as text; an IPv4 peer that reached the dual-stack socket as ::ffff:a.b.c.d is shown
// as a.b.c.d. Empty when it can't be written.
std::string PeerAddressText(boost::asio::ip::address address);

// The peer of a connected socket, as PeerAddressText shows it; empty when the system can't say.
std::string PeerAddressOf(int socket);

}  // namespace tallyloom::server
