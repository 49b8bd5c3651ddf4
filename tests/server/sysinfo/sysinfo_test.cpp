// ServerInfo's failure rules and record filling, over fake queries.
#include "server/sysinfo/sysinfo.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/testing/fake_system.h"

namespace tallyloom::server {
namespace {

using test::FakeFacts;
using test::FakeSystem;

// Checks how a system snapshot turns four queries (host, CPU list, memory, disk) into one record
// or one error. Most tests start from a fresh FakeFacts, let a case alter it, wrap it in
// FakeSystem and pass that to ServerInfo. The table pairs each alteration with the full record
// expected, or with no value when the snapshot must fail. Two tests build or alter SystemQueries
// directly instead, to see the call order and what an unset query does.
struct SnapshotCase {
  int line;
  const char* label;
  std::function<void(FakeFacts&)> change;
  std::optional<SysInfo> want;  // no value: the snapshot must fail
};

// Must agree with what an untouched FakeFacts produces, since the first table row changes nothing
// and expects this record; RAM and Disk are in whole MiB.
SysInfo Default() { return {"node-3", "darwin", "Model-7 <fast> CPU", 16384, 512}; }

// Starts from a new Default() on each call, so a row spells out only the fields its alteration
// affects.
SysInfo With(std::function<void(SysInfo&)> change) {
  SysInfo info = Default();
  change(info);
  return info;
}

// Byte counts become MiB by rounding down: 1048575 gives 0, 1048576 gives 1, and UINT64_MAX gives
// 17592186044415.
const SnapshotCase kCases[] = {
    {__LINE__, "all queries yield", [](FakeFacts&) {}, Default()},
    {__LINE__, "host query fails", [](FakeFacts& f) { f.host.reset(); }, std::nullopt},
    {__LINE__, "CPU list empty", [](FakeFacts& f) { f.cpus.clear(); }, std::nullopt},
    {__LINE__, "memory query fails", [](FakeFacts& f) { f.memory_total_bytes.reset(); },
     std::nullopt},
    {__LINE__, "disk query fails", [](FakeFacts& f) { f.disk_total_bytes.reset(); }, std::nullopt},
    {__LINE__, "every query fails",
     [](FakeFacts& f) {
       f = {std::nullopt, {}, std::nullopt, std::nullopt};
     },
     std::nullopt},
    {__LINE__, "several CPUs: the first one's model name",
     [](FakeFacts& f) {
       f.cpus = {{"first"}, {"second"}, {"third"}};
     },
     With([](SysInfo& i) { i.CPU = "first"; })},
    {__LINE__, "first CPU without model name, later ones with",
     [](FakeFacts& f) {
       // A blank model name is neither a failure nor a reason to look at later entries.
       f.cpus = {{""}, {"second"}};
     },
     With([](SysInfo& i) { i.CPU = ""; })},
    {__LINE__, "empty texts are used unchanged",
     [](FakeFacts& f) {
       f.host = HostFacts{"", ""};
       // One entry with an empty name still makes a non-empty list, so the snapshot succeeds.
       f.cpus = {{""}};
     },
     SysInfo{"", "", "", 16384, 512}},
    {__LINE__, "odd bytes pass through",
     [](FakeFacts& f) {
       // The explicit length keeps all three bytes; built from the literal alone, the string would
       // end at the NUL after "a".
       f.host = HostFacts{std::string("a\0\xff", 3), " \n"};
     },
     With([](SysInfo& i) {
       i.Hostname = std::string("a\0\xff", 3);
       i.Platform = " \n";
     })},
    {__LINE__, "one byte short of a MiB is 0",
     [](FakeFacts& f) { f.memory_total_bytes = f.disk_total_bytes = 1048575; },
     With([](SysInfo& i) { i.RAM = i.Disk = 0; })},
    {__LINE__, "exactly one MiB is 1",
     [](FakeFacts& f) { f.memory_total_bytes = f.disk_total_bytes = 1048576; },
     With([](SysInfo& i) { i.RAM = i.Disk = 1; })},
    {__LINE__, "zero bytes are 0 MiB, not a failure",
     [](FakeFacts& f) { f.memory_total_bytes = f.disk_total_bytes = 0; },
     With([](SysInfo& i) { i.RAM = i.Disk = 0; })},
    {__LINE__, "the largest count",
     [](FakeFacts& f) { f.memory_total_bytes = f.disk_total_bytes = UINT64_MAX; },
     With([](SysInfo& i) { i.RAM = i.Disk = UINT64_MAX >> 20; })},
};

TEST(ServerInfo, AppliesTheFailureRules) {
  for (const SnapshotCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << "line " << c.line << ": " << c.label);
    // New for every case, so one row's change cannot reach the next.
    FakeFacts facts;
    c.change(facts);
    const Result<SysInfo> got = ServerInfo(FakeSystem(facts));
    // An ASSERT, because the code below reads either the error or both records and needs the two
    // sides to agree. A mismatch ends the whole test, leaving later rows unchecked.
    ASSERT_EQ(got.ok(), c.want.has_value()) << (got.ok() ? "" : got.error().message);
    if (!got.ok()) {
      EXPECT_FALSE(got.error().message.empty());
      continue;
    }
    EXPECT_EQ(got->Hostname, c.want->Hostname);
    EXPECT_EQ(got->Platform, c.want->Platform);
    EXPECT_EQ(got->CPU, c.want->CPU);
    EXPECT_EQ(got->RAM, c.want->RAM);
    EXPECT_EQ(got->Disk, c.want->Disk);
  }
}

// All four queries run, in order, before any result is looked at; the disk query measures "/".
TEST(ServerInfo, RunsEveryQueryInOrderEvenAfterAFailure) {
  std::vector<std::string> calls;
  const SystemQueries queries{
      [&]() -> std::optional<HostFacts> {
        calls.push_back("host");
        return std::nullopt;
      },
      [&] {
        calls.push_back("cpus");
        // An empty list counts as a failure, so here all four queries fail and none can end the
        // sequence early.
        return std::vector<CpuEntry>{};
      },
      [&]() -> std::optional<std::uint64_t> {
        calls.push_back("memory");
        return std::nullopt;
      },
      [&](const char* path) -> std::optional<std::uint64_t> {
        calls.push_back(std::string("disk ") + path);
        return std::nullopt;
      },
  };
  EXPECT_FALSE(ServerInfo(queries).ok());
  EXPECT_EQ(calls, (std::vector<std::string>{"host", "cpus", "memory", "disk /"}));
}

// The failure's message, which the failure report prints on a line of its own before the stack
// trace: every failed query named, in query order, joined by "; ".
TEST(ServerInfo, NamesEveryFailedQueryInOneMessage) {
  const struct {
    int line;
    std::function<void(FakeFacts&)> change;
    const char* want;
  } cases[] = {
      {__LINE__, [](FakeFacts& f) { f.cpus.clear(); },
       "system snapshot failed: the CPU list is empty"},
      {__LINE__,
       [](FakeFacts& f) {
         f.host.reset();
         f.disk_total_bytes.reset();
       },
       "system snapshot failed: the host query yielded no result; "
       "the disk query yielded no result"},
      {__LINE__,
       [](FakeFacts& f) {
         f = {std::nullopt, {}, std::nullopt, std::nullopt};
       },
       "system snapshot failed: the host query yielded no result; the CPU list is empty; "
       "the memory query yielded no result; the disk query yielded no result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "line " << c.line);
    FakeFacts facts;
    c.change(facts);
    const Result<SysInfo> got = ServerInfo(FakeSystem(facts));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, c.want);
  }
}

// Calling an empty std::function throws std::bad_function_call, which would escape into the test;
// an unset query has to come back as an ordinary error.
TEST(ServerInfo, AnUnsetQueryFailsTheSnapshotInsteadOfThrowing) {
  SystemQueries queries = FakeSystem();
  // The other three queries still work, so only the missing one can cause the failure.
  queries.cpus = nullptr;
  EXPECT_FALSE(ServerInfo(queries).ok());
  EXPECT_FALSE(ServerInfo(SystemQueries{}).ok());
}

TEST(ServerInfo, FailingSystemFails) { EXPECT_FALSE(ServerInfo(test::FailingSystem()).ok()); }

}  // namespace
}  // namespace tallyloom::server
