// When an io thread gives back the memory of closed connections: only after a crowd has left.
#include "server/http/crowd_memory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallyloom::server {
namespace {

// Runs a script of opens (+N) and closes (-N) and writes down after which close a release was
// called for, counting closes from 1.
std::string ReleasesFor(const std::vector<int>& script) {
  ThreadSessions sessions;
  std::string releases;
  int closes = 0;
  for (const int step : script) {
    for (int i = 0; i < step; ++i) sessions.Opened();
    for (int i = 0; i < -step; ++i) {
      ++closes;
      if (sessions.Closed()) releases += std::to_string(closes) + " ";
    }
  }
  return releases;
}

TEST(ThreadSessions, ReleaseComesWithTheLastCloseAfterACrowd) {
  constexpr int kCrowd = ThreadSessions::kCrowd;
  struct Case {
    const char* name;
    std::vector<int> script;
    std::string releases;
  };
  const Case cases[] = {
      {"one at a time, never a crowd", {1, -1, 1, -1, 1, -1}, ""},
      {"as many as the pool keeps", {kCrowd, -kCrowd}, ""},
      {"one more than that", {kCrowd + 1, -(kCrowd + 1)}, "65 "},
      {"the crowd thins, then a late peer", {kCrowd + 1, -kCrowd, 1, -2}, "66 "},
      {"a second quiet spell after the release", {kCrowd + 1, -(kCrowd + 1), 1, -1}, "65 "},
      {"two crowds", {kCrowd + 1, -(kCrowd + 1), kCrowd + 1, -(kCrowd + 1)}, "65 130 "},
  };
  for (const Case& c : cases) EXPECT_EQ(ReleasesFor(c.script), c.releases) << c.name;
}

TEST(ThreadSessions, ReleaseEmptiesTheIdlePool) {
  IdleBufferPool pool;
  ConnectionBuffers buffers;
  buffers.input.prepare(4096);
  pool.GiveBack(buffers);
  ASSERT_EQ(pool.kept(), 1u);
  ReleaseFreedMemory(pool);
  EXPECT_EQ(pool.kept(), 0u);
}

}  // namespace
}  // namespace tallyloom::server
