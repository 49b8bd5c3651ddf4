// ConnectionList: the connections of one io thread, each knowing its place so that one leaves in
// constant time; it owns them.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "server/http/uring/connection.h"

namespace tallyloom::server::uring {

class ConnectionList {
 public:
  ConnectionList() = default;
  ~ConnectionList() { Clear(); }
  ConnectionList(const ConnectionList&) = delete;
  ConnectionList& operator=(const ConnectionList&) = delete;

  // A new connection of socket fd, owned by the list until Remove. Throws when there is no memory
  // (the list is then as it was).
  Connection& Add(int fd, const PeerAddress& peer);
  // Deletes connection; the last one takes its place.
  void Remove(Connection& connection);
  // Deletes every connection.
  void Clear();

  std::size_t size() const { return connections_.size(); }
  Connection& operator[](std::size_t i) const { return *connections_[i]; }

 private:
  std::vector<Connection*> connections_;
};

}  // namespace tallyloom::server::uring
