// The connections of an io thread.
#include "server/http/uring/connection_list.h"

#include <algorithm>

namespace tallyloom::server::uring {

Connection& ConnectionList::Add(int fd, const PeerAddress& peer) {
  // Room first, so that nothing can throw once the connection is made.
  if (connections_.size() == connections_.capacity()) {
    connections_.reserve(std::max<std::size_t>(16, 2 * connections_.capacity()));
  }
  auto* connection = new Connection(fd, peer);
  connection->index = static_cast<std::uint32_t>(connections_.size());
  connections_.push_back(connection);
  return *connection;
}

void ConnectionList::Remove(Connection& connection) {
  Connection* last = connections_.back();
  last->index = connection.index;
  connections_[connection.index] = last;
  connections_.pop_back();
  delete &connection;
}

void ConnectionList::Clear() {
  for (Connection* connection : connections_) delete connection;
  connections_.clear();
}

}  // namespace tallyloom::server::uring
