// The per-thread pool of idle connections' buffers: what it keeps, what it frees.
#include "server/http/idle_buffers.h"

#include <gtest/gtest.h>

namespace tallyloom::server {
namespace {

ConnectionBuffers Used() {
  ConnectionBuffers buffers;
  buffers.input.prepare(4096);
  buffers.response.Reserve();
  buffers.response.out = "HTTP/1.1 200 OK\r\n";
  return buffers;
}

TEST(IdleBufferPool, KeepsGivenBuffersForTheNextConnection) {
  IdleBufferPool pool;
  ConnectionBuffers first = Used();
  pool.GiveBack(first);
  EXPECT_EQ(first.input.capacity(), 0u);  // an idle connection holds no memory
  EXPECT_EQ(first.response.out.capacity(), std::string().capacity());
  ASSERT_EQ(pool.kept(), 1u);

  ConnectionBuffers next;
  pool.Take(next);
  EXPECT_GE(next.input.capacity(), 4096u);
  EXPECT_GE(next.response.out.capacity(), ResponseBuffers::kReserved);
  EXPECT_TRUE(next.response.out.empty());  // nothing of the last answer is left
  EXPECT_EQ(pool.kept(), 0u);

  ConnectionBuffers none;
  pool.Take(none);  // an empty pool leaves the connection to allocate
  EXPECT_EQ(none.input.capacity(), 0u);
}

TEST(IdleBufferPool, FreesWhatItCannotKeep) {
  IdleBufferPool pool;
  for (std::size_t i = 0; i < IdleBufferPool::kMaxKept + 5; ++i) {
    ConnectionBuffers buffers = Used();
    pool.GiveBack(buffers);
    EXPECT_EQ(buffers.input.capacity(), 0u);
  }
  EXPECT_EQ(pool.kept(), IdleBufferPool::kMaxKept);

  IdleBufferPool other;
  ConnectionBuffers pending = Used();
  pending.input.commit(10);  // unread input is never handed to another connection
  other.GiveBack(pending);
  EXPECT_EQ(other.kept(), 0u);
}

}  // namespace
}  // namespace tallyloom::server
