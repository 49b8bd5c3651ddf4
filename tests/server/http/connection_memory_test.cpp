// An io thread's connection memory: the pool of idle connections' buffers (what it keeps, what it
// frees), and when the memory of closed connections is given back.
#include "server/http/connection_memory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallyloom::server {
namespace {

ConnectionBuffers Used() {
  ConnectionBuffers buffers;
  buffers.input.prepare(4096);
  buffers.response.Reserve();
  buffers.response.out = "HTTP/1.1 200 OK\r\n";
  return buffers;
}

TEST(ConnectionMemory, KeepsGivenBuffersForTheNextConnection) {
  ConnectionMemory memory;
  RequestReader reader;
  ConnectionBuffers first = Used();
  memory.GiveBack(first, reader);
  EXPECT_EQ(first.input.capacity(), 0u);  // an idle connection holds no memory
  EXPECT_EQ(first.response.out.capacity(), std::string().capacity());
  ASSERT_EQ(memory.kept(), 1u);

  ConnectionBuffers next;
  memory.Take(next);
  EXPECT_GE(next.input.capacity(), 4096u);
  EXPECT_GE(next.response.out.capacity(), ResponseBuffers::kReserved);
  EXPECT_TRUE(next.response.out.empty());  // nothing of the last answer is left
  EXPECT_EQ(memory.kept(), 0u);

  ConnectionBuffers none;
  memory.Take(none);  // an empty pool leaves the connection to allocate
  EXPECT_EQ(none.input.capacity(), 0u);
}

TEST(ConnectionMemory, FreesWhatItCannotKeep) {
  ConnectionMemory memory;
  RequestReader reader;
  for (std::size_t i = 0; i < ConnectionMemory::kMaxKept + 5; ++i) {
    ConnectionBuffers buffers = Used();
    memory.GiveBack(buffers, reader);
    EXPECT_EQ(buffers.input.capacity(), 0u);
  }
  EXPECT_EQ(memory.kept(), ConnectionMemory::kMaxKept);

  ConnectionMemory other;
  ConnectionBuffers pending = Used();
  pending.input.commit(10);  // unread input is never handed to another connection
  other.GiveBack(pending, reader);
  EXPECT_EQ(other.kept(), 0u);
  ConnectionBuffers unused;  // and a set that was never used is not worth keeping
  other.GiveBack(unused, reader);
  EXPECT_EQ(other.kept(), 0u);
}

// Runs a script of opens (+N) and closes (-N) and writes down after which close a release was
// called for, counting closes from 1.
std::string ReleasesFor(const std::vector<int>& script) {
  ConnectionMemory memory;
  std::string releases;
  int closes = 0;
  for (const int step : script) {
    for (int i = 0; i < step; ++i) memory.SessionOpened();
    for (int i = 0; i < -step; ++i) {
      ++closes;
      if (memory.SessionClosed()) releases += std::to_string(closes) + " ";
    }
  }
  return releases;
}

TEST(ConnectionMemory, ReleaseComesWhenACrowdThinsOut) {
  constexpr int kCrowd = static_cast<int>(ConnectionMemory::kMaxKept);
  struct Case {
    const char* name;
    std::vector<int> script;
    std::string releases;
  };
  const Case cases[] = {
      {"one at a time, never a crowd", {1, -1, 1, -1, 1, -1}, ""},
      {"as many as the pool keeps", {kCrowd, -kCrowd}, ""},
      {"one more than that", {kCrowd + 1, -(kCrowd + 1)}, "2 "},
      {"the crowd thins, then a late peer", {kCrowd + 1, -kCrowd, 1, -2}, "2 "},
      {"a second quiet spell after the release", {kCrowd + 1, -(kCrowd + 1), 1, -1}, "2 "},
      {"two crowds", {kCrowd + 1, -(kCrowd + 1), kCrowd + 1, -(kCrowd + 1)}, "2 67 "},
      // Others stay open: the crowd's memory is given back all the same.
      {"a crowd leaves, twelve stay", {3 * kCrowd, -(3 * kCrowd - 12)}, "129 "},
  };
  for (const Case& c : cases) EXPECT_EQ(ReleasesFor(c.script), c.releases) << c.name;
}

TEST(ConnectionMemory, ReleaseEmptiesThePool) {
  ConnectionMemory memory;
  RequestReader reader;
  ConnectionBuffers buffers;
  buffers.input.prepare(4096);
  memory.GiveBack(buffers, reader);
  ASSERT_EQ(memory.kept(), 1u);
  memory.ReleaseFreedMemory();
  EXPECT_EQ(memory.kept(), 0u);
}

}  // namespace
}  // namespace tallyloom::server
