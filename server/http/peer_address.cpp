// Peer addresses for the access log.
#include "server/http/peer_address.h"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstring>

namespace tallyloom::server {

// Asks the system for a socket's peer endpoint and formats its address, unwrapping IPv4-mapped
// IPv6 first.
std::string PeerAddressText(boost::asio::ip::address address) {
  namespace ip = boost::asio::ip;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  boost::system::error_code ec;
  return address.to_string(ec);
}

std::string PeerAddressOf(int socket) {
  boost::asio::ip::tcp::endpoint peer;
  // On input the room in peer, on return the size of the address written, which resize then
  // records.
  socklen_t length = static_cast<socklen_t>(peer.capacity());
  if (::getpeername(socket, peer.data(), &length) != 0) return {};
  peer.resize(length);
  return PeerAddressText(peer.address());
}

}  // namespace tallyloom::server
