// How the access log names a peer, from the address the accept gave.
#include "server/http/connection/peer_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

namespace tallyloom::server {
namespace {

sockaddr_in6 Ipv6(const char* text, std::uint32_t scope = 0) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(40000);
  EXPECT_EQ(::inet_pton(AF_INET6, text, &address.sin6_addr), 1) << text;
  address.sin6_scope_id = scope;
  return address;
}

std::string TextOf(const sockaddr* address, std::size_t length) {
  std::string text;
  AppendPeerAddressText(text, PeerAddressOf(address, length));
  return text;
}

std::string TextOf(const sockaddr_in6& address, std::size_t length = sizeof(sockaddr_in6)) {
  return TextOf(reinterpret_cast<const sockaddr*>(&address), length);
}

TEST(PeerAddress, TheAddressWithoutPortOrBrackets) {
  sockaddr_in ipv4{};
  ipv4.sin_family = AF_INET;
  ipv4.sin_port = htons(40000);
  ipv4.sin_addr.s_addr = htonl(0x7f000001);
  EXPECT_EQ(TextOf(reinterpret_cast<const sockaddr*>(&ipv4), sizeof ipv4), "127.0.0.1");

  struct Case {
    int line;
    sockaddr_in6 address;
    std::string want;
  };
  const Case cases[] = {
      {__LINE__, Ipv6("::1"), "::1"},
      {__LINE__, Ipv6("2001:db8::a:b"), "2001:db8::a:b"},
      // An IPv4 peer of the dual-stack socket.
      {__LINE__, Ipv6("::ffff:192.168.1.20"), "192.168.1.20"},
      // A scope is kept: by its interface's name where link-local, else by number.
      {__LINE__, Ipv6("fe80::1", 1), "fe80::1%lo"},
      {__LINE__, Ipv6("2001:db8::1", 7), "2001:db8::1%7"},
  };
  for (const Case& c : cases) EXPECT_EQ(TextOf(c.address), c.want) << "line " << c.line;
}

TEST(PeerAddress, EmptyWhenTheAddressIsNotOneOfAnInternetPeer) {
  sockaddr_in6 unix_family{};
  unix_family.sin6_family = AF_UNIX;
  EXPECT_EQ(TextOf(unix_family), "");
  EXPECT_EQ(TextOf(Ipv6("::1"), sizeof(sockaddr_in)), "");  // cut short
  EXPECT_EQ(TextOf(nullptr, 0), "");
}

}  // namespace
}  // namespace tallyloom::server
