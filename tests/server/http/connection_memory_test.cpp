// An io thread's connection memory: the pool of request states (what it keeps, what it frees),
// and when the memory of closed connections is given back.
#include "server/http/connection/connection_memory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/http/connection/request_state.h"

namespace tallyloom::server {
namespace {

std::unique_ptr<RequestState> Used() {
  auto state = std::make_unique<RequestState>();
  state->input.prepare(4096);
  state->response.Reserve();
  state->response.out = "HTTP/1.1 200 OK\r\n";
  return state;
}

TEST(ConnectionMemory, KeepsGivenStatesForTheNextConnection) {
  ConnectionMemory memory;
  std::unique_ptr<RequestState> first = Used();
  const RequestState* kept = first.get();
  memory.GiveBack(first);
  EXPECT_EQ(first, nullptr);  // an idle connection holds no request state
  ASSERT_EQ(memory.kept(), 1u);

  const std::unique_ptr<RequestState> next = memory.Take();
  EXPECT_EQ(next.get(), kept);
  EXPECT_GE(next->input.capacity(), 4096u);
  EXPECT_GE(next->response.out.capacity(), kAnswerReserved);
  EXPECT_TRUE(next->response.out.empty());  // nothing of the last answer is left
  EXPECT_EQ(memory.kept(), 0u);

  const std::unique_ptr<RequestState> fresh = memory.Take();  // an empty pool makes one
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->input.capacity(), 0u);
}

TEST(ConnectionMemory, FreesWhatItCannotKeep) {
  ConnectionMemory memory;
  for (std::size_t i = 0; i < ConnectionMemory::kPoolSize + 5; ++i) {
    std::unique_ptr<RequestState> state = Used();
    memory.GiveBack(state);
    EXPECT_EQ(state, nullptr);
  }
  EXPECT_EQ(memory.kept(), ConnectionMemory::kPoolSize);

  ConnectionMemory other;
  std::unique_ptr<RequestState> pending = Used();
  pending->input.commit(10);  // part of a request is never handed to another connection
  other.GiveBack(pending);
  EXPECT_EQ(pending, nullptr);
  EXPECT_EQ(other.kept(), 0u);
  std::unique_ptr<RequestState> none;
  other.GiveBack(none);  // a connection that has had no request gives nothing
  EXPECT_EQ(other.kept(), 0u);
}

TEST(ConnectionMemory, KeepsAsManyAsWereInUseAtOnceUntilTheMemoryIsGivenBack) {
  ConnectionMemory memory;
  std::vector<std::unique_ptr<RequestState>> in_hand;
  for (int i = 0; i < 200; ++i) in_hand.push_back(memory.Take());
  EXPECT_EQ(memory.in_use(), 200u);
  // One destroyed in use, as a connection that closes with a request in hand, is counted out.
  in_hand.pop_back();
  EXPECT_EQ(memory.in_use(), 199u);
  // Every one that comes back is kept for the next, as many were in use at once.
  for (auto& state : in_hand) memory.GiveBack(state);
  EXPECT_EQ(memory.in_use(), 0u);
  EXPECT_EQ(memory.kept(), 199u);
  // Given back: the pool starts again from its own size.
  memory.ReleaseFreedMemory();
  EXPECT_EQ(memory.kept(), 0u);
  for (int i = 0; i < 20; ++i) in_hand.push_back(memory.Take());
  for (int i = 0; i < 10; ++i) {
    memory.GiveBack(in_hand.back());
    in_hand.pop_back();
  }
  EXPECT_EQ(memory.kept(), 10u);
  in_hand.clear();
  memory.ReleaseFreedMemory();
  for (int i = 0; i < 4; ++i) in_hand.push_back(memory.Take());
  for (auto& state : in_hand) memory.GiveBack(state);
  for (int i = 0; i < 20; ++i) {
    std::unique_ptr<RequestState> more = Used();
    memory.GiveBack(more);
  }
  EXPECT_EQ(memory.kept(), ConnectionMemory::kPoolSize);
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

TEST(ConnectionMemory, ReleaseComesWhenManySessionsFallBackToFewer) {
  constexpr int kMany = static_cast<int>(ConnectionMemory::kGiveBackBelow);
  struct Case {
    const char* name;
    std::vector<int> script;
    std::string releases;
  };
  const Case cases[] = {
      {"one at a time, never many", {1, -1, 1, -1, 1, -1}, ""},
      {"as many as are not yet many", {kMany, -kMany}, ""},
      {"one more than that", {kMany + 1, -(kMany + 1)}, "2 "},
      {"most leave, then a late peer", {kMany + 1, -kMany, 1, -2}, "2 "},
      {"a second quiet spell after the release", {kMany + 1, -(kMany + 1), 1, -1}, "2 "},
      {"many twice", {kMany + 1, -(kMany + 1), kMany + 1, -(kMany + 1)}, "2 67 "},
      // Others stay open: the memory of those that left is given back all the same.
      {"many leave, twelve stay", {3 * kMany, -(3 * kMany - 12)}, "129 "},
  };
  for (const Case& c : cases) EXPECT_EQ(ReleasesFor(c.script), c.releases) << c.name;
}

TEST(ConnectionMemory, ReleaseEmptiesThePool) {
  ConnectionMemory memory;
  std::unique_ptr<RequestState> state = Used();
  memory.GiveBack(state);
  ASSERT_EQ(memory.kept(), 1u);
  memory.ReleaseFreedMemory();
  EXPECT_EQ(memory.kept(), 0u);
}

// Under a sanitizer malloc is the sanitizer's, and glibc's heap, never set up, must not be trimmed.
TEST(ConnectionMemory, TrimsOnlyWhereGlibcsAllocatorIsInUse) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr bool kSanitizerHeap = true;
#else
  constexpr bool kSanitizerHeap = false;
#endif
  EXPECT_EQ(GlibcAllocatorInUse(), !kSanitizerHeap);
}

}  // namespace
}  // namespace tallyloom::server
