// The Linux sources against this machine and against small files written by the test.
#include "server/sysinfo/linux_queries.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/sysinfo/cpuinfo.h"

namespace tallyloom::server {
namespace {

std::string ReadWhole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A scratch directory of files, removed with the test.
class ScratchFiles : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tallyloom-sysinfo-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string Missing() const { return (dir_ / "missing").string(); }

  std::filesystem::path dir_;
};

using LinuxPlatformTest = ScratchFiles;

TEST_F(LinuxPlatformTest, TakesTheFirstFileThatNamesAnIdElseTheKernelName) {
  const std::string debian = Write("debian", "NAME=\"Debian\"\nID=debian\n");
  const std::string quoted = Write("quoted", "ID=\"CentOS\"\n");
  const std::string no_id = Write("no-id", "NAME=Plain\nVERSION_ID=1\n");
  const std::string empty_id = Write("empty-id", "ID=\n");
  const struct {
    int line;
    std::vector<std::string> files;
    const char* want;
  } cases[] = {
      {__LINE__, {debian, quoted}, "debian"},
      {__LINE__, {Missing(), quoted}, "centos"},
      {__LINE__, {no_id, debian}, "debian"},
      {__LINE__, {empty_id, quoted}, "centos"},
      {__LINE__, {Missing(), no_id}, "linux"},
      {__LINE__, {dir_.string(), Missing()}, "linux"},  // a directory can't be read as a file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "line " << c.line);
    EXPECT_EQ(LinuxPlatform({c.files[0].c_str(), c.files[1].c_str()}, "Linux"), c.want);
  }
}

TEST_F(LinuxPlatformTest, AnOversizedFileCountsOnlyItsCompleteLinesWithinTheLimit) {
  const std::string padding = "# " + std::string(8189 - std::string("ID=fedora").size(), 'x');
  // "ID=fedora-long" is cut inside the limit to "ID=fedora": it must not count.
  const std::string cut = Write("cut", padding + "\nID=fedora-long\n");
  EXPECT_EQ(LinuxPlatform({cut.c_str()}, "Linux"), "linux");
  const std::string early = Write("early", "ID=arch\n" + padding + padding);
  EXPECT_EQ(LinuxPlatform({early.c_str()}, "Linux"), "arch");
}

using ReadCpuListTest = ScratchFiles;

TEST_F(ReadCpuListTest, FindsAModelNameThatCrossesTheReadSize) {
  const std::string record = "processor\t: 0\nflags\t\t: " + std::string(995, 'f') +
                             "\nmodel name\t: Split Model\n\nprocessor\t: 1\nmodel name\t: B\n";
  const std::string path = Write("cpuinfo", record);
  // The first 1 KiB read ends inside the key "model name".
  ASSERT_LT(record.find("model name"), 1024u);
  ASSERT_GT(record.find("Split"), 1024u);

  const std::vector<CpuEntry> first = ReadCpuList(path.c_str(), 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].model_name, "Split Model");
  const std::vector<CpuEntry> all = ReadCpuList(path.c_str(), CpuInfoScanner::kAllRecords);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].model_name, "B");
  EXPECT_TRUE(ReadCpuList(Missing().c_str(), 1).empty());
}

TEST(LinuxQueries, AgreeWithThisMachine) {
  CpuInfoScanner scanner;
  scanner.Feed(ReadWhole("/proc/cpuinfo"));
  const std::vector<CpuEntry> whole = std::move(scanner).Take();
  const std::vector<CpuEntry> cpus = LinuxCpus();
  ASSERT_EQ(cpus.size(), whole.empty() ? 0u : 1u);
  if (!whole.empty()) {
    EXPECT_EQ(cpus[0].model_name, whole[0].model_name);
  }

  char hostname[256] = {};
  ASSERT_EQ(::gethostname(hostname, sizeof hostname), 0);
  const std::optional<HostFacts> host = LinuxHost();
  ASSERT_TRUE(host);
  EXPECT_EQ(host->hostname, hostname);
  EXPECT_FALSE(host->platform.empty());

  // sysinfo(2) and /proc/meminfo report the same total.
  std::istringstream meminfo(ReadWhole("/proc/meminfo"));
  std::string key;
  std::uint64_t kib = 0;
  meminfo >> key >> kib;
  ASSERT_EQ(key, "MemTotal:");
  EXPECT_EQ(LinuxMemoryTotalBytes(), kib * 1024);

  EXPECT_GT(LinuxDiskTotalBytes("/").value_or(0), 0u);
  EXPECT_FALSE(LinuxDiskTotalBytes("/no/such/path"));
}

// The disk total counts blocks of the fragment size (f_frsize), not of f_bsize: shown on a file
// system whose two sizes differ, which the statfs shim fakes (CTest sysinfo.disk_counts_fragments
// runs this under it; without the shim it is skipped).
TEST(LinuxQueries, DiskCountsBlocksOfTheFragmentSize) {
  if (std::getenv("TALLYLOOM_ROOT_STATFS_SIZES") == nullptr) GTEST_SKIP() << "needs the shim";
  // 2048 blocks of 1024 bytes, the block size 4096: 2 MiB, not 8.
  EXPECT_EQ(LinuxDiskTotalBytes("/"), std::uint64_t{2048} * 1024);
  const Result<SysInfo> info = ServerInfo(LinuxSystemQueries());
  ASSERT_TRUE(info.ok()) << info.error().message;
  EXPECT_EQ(info->Disk, 2u);
}

TEST(LinuxQueries, SnapshotsOnSeveralThreadsAgree) {
  const Result<SysInfo> reference = ServerInfo();
  ASSERT_TRUE(reference.ok()) << reference.error().message;
  std::vector<std::string> bodies(8);
  std::vector<std::thread> threads;
  for (std::string& body : bodies) {
    threads.emplace_back([&body] {
      for (int i = 0; i < 50; ++i) {
        const Result<SysInfo> info = ServerInfo();
        if (!info.ok()) return;
        body.clear();
        AppendJson(body, *info);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::string want;
  AppendJson(want, *reference);
  for (const std::string& body : bodies) EXPECT_EQ(body, want);
}

}  // namespace
}  // namespace tallyloom::server
