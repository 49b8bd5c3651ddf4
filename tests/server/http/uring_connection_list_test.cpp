// The io_uring core's list of an io thread's connections.
#include <gtest/gtest.h>

#include <vector>

#include "server/http/uring/connection_list.h"

namespace tallyloom::server::uring {
namespace {

// Every connection knows its own place.
void ExpectPlacesKnown(const ConnectionList& list) {
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].index, i) << "place " << i;
}

TEST(ConnectionList, TheConnectionMovedIntoALeavingOnesPlaceKnowsItsNewPlace) {
  ConnectionList list;
  std::vector<Connection*> added;
  for (int fd = 10; fd < 14; ++fd) added.push_back(&list.Add(fd, PeerAddress{}));
  list.Remove(*added[0]);  // the last one takes its place
  ExpectPlacesKnown(list);
  EXPECT_EQ(&list[0], added[3]);
  list.Remove(*added[3]);  // found through its new place
  ExpectPlacesKnown(list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].fd, 12);
  EXPECT_EQ(list[1].fd, 11);
  list.Remove(list[1]);  // the last one leaves its own place
  ExpectPlacesKnown(list);
  EXPECT_EQ(list.size(), 1u);
}

}  // namespace
}  // namespace tallyloom::server::uring
