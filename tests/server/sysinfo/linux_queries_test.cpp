// The Linux sources against this machine and against small files written by the test.
#include "server/sysinfo/linux_queries.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/sysinfo/cpuinfo.h"

namespace tallyloom::server {
namespace {

// Tests the Linux queries in two ways: over scratch files whose contents are known, and against
// the running machine. The scratch tests wrap paths in KeptOpenFile, which keeps a descriptor
// between reads, then change the files and check what the next read returns. The machine tests
// compare each query with the same fact obtained by another route, such as the whole of
// /proc/cpuinfo scanned at once. The thread tests count open descriptors and compare snapshots
// taken in parallel.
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
    // A writable array, not a pointer to a literal: mkdtemp overwrites the six X's in place with
    // the name it created, so dir_ can only be set after the call.
    char pattern[] = "/tmp/tallyloom-sysinfo-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Opening the stream truncates an existing file but keeps its inode, so a second Write to the
  // same name is a rewrite in place. The temporary stream is destroyed at the end of its
  // statement, which puts the text on disk before the path is handed back.
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // No test writes a file under this name, so opening it fails.
  std::string Missing() const { return (dir_ / "missing").string(); }
  // Another file, with a new inode, takes the path's place in one step.
  void RenameOver(const std::string& path, const std::string& text) {
    // The replacement is written in full before the rename. A descriptor opened earlier still
    // refers to the old inode and goes on reading the old text.
    std::filesystem::rename(Write("replacement", text), path);
  }

  std::filesystem::path dir_;
};

// What a reader of a kept file returns: the file's first bytes, or nothing on a failed read.
std::optional<std::string> Contents(int fd) {
  char buffer[256];
  // Reading from offset 0 lets the same descriptor be used again and again. The texts these tests
  // read this way are far shorter than the buffer, so one call gets everything.
  const ssize_t n = ReadAt(fd, buffer, 0);
  // Only a negative count is a failure; a count of 0 gives an empty string, which keeps an empty
  // file apart from an unreadable one.
  if (n < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

// Descriptors of this process open on `path`.
int OpenOn(const std::filesystem::path& path) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // Entries in /proc/self/fd are links to what each descriptor has open. A link that can't be
    // read gives an empty path and isn't counted. Linux adds " (deleted)" to the link once the
    // opened file is gone from its path, so only descriptors on the file now at the path match.
    if (std::filesystem::read_symlink(entry.path(), ec) == path) ++count;
  }
  return count;
}

// Runs `steps` in a child process with a mount namespace of its own, so that it can mount over
// the host's files without anyone else seeing it, and returns what they return; "skip: " and the
// reason where this host gives the test no such namespace.
std::string InAMountNamespaceOfItsOwn(const std::function<std::string()>& steps) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "skip: pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string out;
    // As root a mount namespace is enough; elsewhere a user namespace may give the right to it.
    if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      out = std::string("skip: no mount namespace of our own: ") + std::strerror(errno);
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      // Without this our mounts would reach the host's namespace too.
      out = std::string("skip: can't keep our mounts to ourselves: ") + std::strerror(errno);
    } else {
      out = steps();
    }
    const bool written = ::write(pipe_fds[1], out.data(), out.size()) == ssize_t(out.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return "the child failed";
  }
  return out;
}

using KeptOpenFileTest = ScratchFiles;

TEST_F(KeptOpenFileTest, EachReadSeesTheFileAsItIsAtThatRead) {
  const std::string first = "the first text, longer";
  const std::string second = "second";
  const struct {
    int line;
    const char* change;
    std::function<void(const std::string& path)> make_change;
    std::optional<std::string> want;
  } cases[] = {
      {__LINE__, "rewritten in place", [&](const std::string&) { Write("file", second); }, second},
      {__LINE__, "renamed over", [&](const std::string& path) { RenameOver(path, second); },
       second},
      {__LINE__, "removed", [&](const std::string& path) { std::filesystem::remove(path); },
       std::nullopt},
      {__LINE__, "removed, then written anew",
       [&](const std::string& path) {
         std::filesystem::remove(path);
         Write("file", second);
       },
       second},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "line " << c.line << ": " << c.change);
    const std::string path = Write("file", first);
    KeptOpenFile file(path);
    ASSERT_EQ(file.ReadWith(Contents), first);
    ASSERT_EQ(file.ReadWith(Contents), first);
    c.make_change(path);
    EXPECT_EQ(file.ReadWith(Contents), c.want);
    std::filesystem::remove(path);
  }
}

TEST_F(KeptOpenFileTest, AReadThatFailsOnAKeptDescriptorIsTriedOnceOnTheFileOpenedAfresh) {
  const std::string path = Write("file", "text");
  KeptOpenFile file(path);
  ASSERT_EQ(file.ReadWith(Contents), "text");
  // A reader that fails on the kept descriptor, as on one gone stale, and not on the next.
  int calls = 0;
  const auto fails_first = [&calls](int fd) -> std::optional<std::string> {
    if (++calls == 1) return std::nullopt;
    return Contents(fd);
  };
  EXPECT_EQ(file.ReadWith(fails_first), "text");
  EXPECT_EQ(calls, 2);

  const auto always_fails = [&calls](int) -> std::optional<std::string> {
    ++calls;
    return std::nullopt;
  };
  calls = 0;
  EXPECT_EQ(file.ReadWith(always_fails), std::nullopt);
  EXPECT_EQ(calls, 2) << "once on the kept descriptor, once on a fresh one";
  calls = 0;
  EXPECT_EQ(file.ReadWith(always_fails), std::nullopt);
  EXPECT_EQ(calls, 1) << "nothing is kept after a failure, and a fresh one is tried once";
  EXPECT_EQ(OpenOn(path), 0);

  KeptOpenFile missing(Missing());
  calls = 0;
  EXPECT_EQ(missing.ReadWith(always_fails), std::nullopt);
  EXPECT_EQ(calls, 0);
}

// A path may name anything: only a regular file is read, and opening one never waits (a FIFO's
// open waits for a writer, for good if none comes, on the io thread that takes the snapshot).
TEST_F(KeptOpenFileTest, ReadsOnlyARegularFileAndNeverWaitsToOpenOne) {
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, dir_.string(), std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    KeptOpenFile file(path);
    int calls = 0;
    const auto counted = [&calls](int fd) {
      ++calls;
      return Contents(fd);
    };
    auto read = std::async(std::launch::async, [&] { return file.ReadWith(counted); });
    // Waited for only when the open is stuck: then a writer lets it go, so that the test ends.
    if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the open waited for a writer";
      ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    }
    EXPECT_EQ(read.get(), std::nullopt);
    EXPECT_EQ(calls, 0) << "nothing is read from a file that isn't regular";
    EXPECT_EQ(OpenOn(path), 0);
  }
}

using LinuxPlatformTest = ScratchFiles;

std::string PlatformOf(const std::string& first, const std::string& second) {
  KeptOpenFile files[] = {KeptOpenFile{first}, KeptOpenFile{second}};
  return LinuxPlatform(files, "Linux");
}

TEST_F(LinuxPlatformTest, TakesTheFirstFileThatNamesAnIdElseTheKernelName) {
  const std::string debian = Write("debian", "NAME=\"Debian\"\nID=debian\n");
  const std::string quoted = Write("quoted", "ID=\"CentOS\"\n");
  const std::string no_id = Write("no-id", "NAME=Plain\nVERSION_ID=1\n");
  // An empty ID counts as no ID, so the search moves on to the second file instead of returning an
  // empty platform.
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
    EXPECT_EQ(PlatformOf(c.files[0], c.files[1]), c.want);
  }
}

// The files stay open between snapshots: every change made between two of them shows in the
// second, whichever way the file was changed.
TEST_F(LinuxPlatformTest, EachSnapshotSeesTheFilesAsTheyAreThen) {
  const std::string etc = (dir_ / "etc-os-release").string();
  const std::string lib = Write("lib-os-release", "ID=debian\n");
  KeptOpenFile files[] = {KeptOpenFile{etc}, KeptOpenFile{lib}};
  const struct {
    int line;
    const char* change;
    std::function<void()> make_change;
    const char* want;
  } steps[] = {
      {__LINE__, "only the second file", [] {}, "debian"},
      {__LINE__, "the first file appears", [&] { Write("etc-os-release", "ID=Fedora\n"); },
       "fedora"},
      {__LINE__, "the first rewritten in place, shorter",
       [&] { Write("etc-os-release", "ID=arch\n"); }, "arch"},
      {__LINE__, "the first renamed over", [&] { RenameOver(etc, "NAME=x\nID=alpine\n"); },
       "alpine"},
      {__LINE__, "the first names no ID now", [&] { Write("etc-os-release", "NAME=x\n"); },
       "debian"},
      {__LINE__, "the second rewritten in place", [&] { Write("lib-os-release", "ID=ubuntu\n"); },
       "ubuntu"},
      {__LINE__, "the first removed", [&] { std::filesystem::remove(etc); }, "ubuntu"},
      {__LINE__, "the second renamed over", [&] { RenameOver(lib, "ID=void\n"); }, "void"},
      {__LINE__, "the second removed", [&] { std::filesystem::remove(lib); }, "linux"},
      {__LINE__, "the first back", [&] { Write("etc-os-release", "ID=gentoo\n"); }, "gentoo"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(testing::Message() << "line " << step.line << ": " << step.change);
    step.make_change();
    EXPECT_EQ(LinuxPlatform(files, "Linux"), step.want);
    EXPECT_EQ(LinuxPlatform(files, "Linux"), step.want);
  }
}

TEST_F(LinuxPlatformTest, AnOversizedFileCountsOnlyItsCompleteLinesWithinTheLimit) {
  // The padding is 2 + 8180 = 8182 bytes. With the line feed and the 9 bytes of "ID=fedora" that
  // makes 8192, so the limit falls exactly before "-long" and the cut line looks like a complete
  // assignment.
  const std::string padding = "# " + std::string(8189 - std::string("ID=fedora").size(), 'x');
  // "ID=fedora-long" is cut inside the limit to "ID=fedora": it must not count.
  const std::string cut = Write("cut", padding + "\nID=fedora-long\n");
  EXPECT_EQ(PlatformOf(cut, Missing()), "linux");
  // Here the ID line is complete within the first 8 bytes, so it counts although the file runs to
  // 16372 bytes, well past the limit.
  const std::string early = Write("early", "ID=arch\n" + padding + padding);
  EXPECT_EQ(PlatformOf(early, Missing()), "arch");
}

using ReadCpuListTest = ScratchFiles;

TEST_F(ReadCpuListTest, FindsAModelNameThatCrossesTheReadSize) {
  const std::string record = "processor\t: 0\nflags\t\t: " + std::string(995, 'f') +
                             "\nmodel name\t: Split Model\n\nprocessor\t: 1\nmodel name\t: B\n";
  const std::string path = Write("cpuinfo", record);
  // The first 1 KiB read ends inside the key "model name".
  ASSERT_LT(record.find("model name"), 1024u);
  ASSERT_GT(record.find("Split"), 1024u);

  // Read again and again through one kept descriptor: each read starts from the beginning.
  KeptOpenFile file(path);
  for (int i = 0; i < 2; ++i) {
    const std::vector<CpuEntry> first = ReadCpuList(file, 1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].model_name, "Split Model");
    const std::vector<CpuEntry> all = ReadCpuList(file, CpuInfoScanner::kAllRecords);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].model_name, "B");
  }
  KeptOpenFile missing(Missing());
  EXPECT_TRUE(ReadCpuList(missing, 1).empty());
}

// However long a regular file is, no more than 64 KiB of it is read: the first record must be
// settled within that, or the file counts as holding none.
TEST_F(ReadCpuListTest, ReadsNoFurtherThan64KiB) {
  const std::string record = "processor\t: 0\nmodel name\t: Near\n";
  const struct {
    int line;
    std::size_t padding;
    std::size_t want;
  } cases[] = {
      {__LINE__, 65536 - record.size(), 1},      // its model name line ends at the bound
      {__LINE__, 65536 - record.size() + 1, 0},  // ... and one byte past it
      {__LINE__, 1 << 20, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "line " << c.line);
    KeptOpenFile file(Write("long", std::string(c.padding, '\n') + record));
    EXPECT_EQ(ReadCpuList(file, 1).size(), c.want);
  }
}

TEST(LinuxQueries, AgreeWithThisMachine) {
  CpuInfoScanner scanner;
  scanner.Feed(ReadWhole("/proc/cpuinfo"));
  // Take is called on an rvalue, so the scanner is used up here and must not be fed again.
  const std::vector<CpuEntry> whole = std::move(scanner).Take();
  const std::vector<CpuEntry> cpus = LinuxCpus();
  // LinuxCpus returns at most the first record, however many processors the machine has. If
  // /proc/cpuinfo holds no records on this machine, both lists must be empty.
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
  // Extraction stops at blanks, so the first line splits into "MemTotal:", colon included, and the
  // number, which is in KiB and so is multiplied by 1024 below.
  meminfo >> key >> kib;
  ASSERT_EQ(key, "MemTotal:");
  EXPECT_EQ(LinuxMemoryTotalBytes(), kib * 1024);

  // A failed query turns into 0 and fails the comparison, instead of reading an optional without a
  // value.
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
  // The same 2 MiB must arrive in the record; counting blocks of 4096 bytes would give 8.
  EXPECT_EQ(info->Disk, 2u);
}

// The kept files are held against what their paths name at every snapshot: a file mounted over
// one (as container runtimes mount their own views of /proc) is read at the next snapshot, and
// the file under it again once it is unmounted.
using LinuxFilesTest = ScratchFiles;

TEST_F(LinuxFilesTest, AFileMountedOverAKeptPathIsReadAtTheNextSnapshot) {
  const std::string cpuinfo = Write("cpuinfo", "processor\t: 0\nmodel name\t: Mounted Model\n");
  const std::string os_release = Write("os-release", "ID=mounted\n");
  const auto snapshot = [] {
    const std::vector<CpuEntry> cpus = LinuxCpus();
    const std::optional<HostFacts> host = LinuxHost();
    return (cpus.empty() ? std::string("no CPU") : cpus[0].model_name) + " | " +
           (host ? host->platform : std::string("no host")) + "\n";
  };
  const std::string outcome = InAMountNamespaceOfItsOwn([&] {
    std::string seen = snapshot();
    if (::mount(cpuinfo.c_str(), "/proc/cpuinfo", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(os_release.c_str(), "/etc/os-release", nullptr, MS_BIND, nullptr) != 0) {
      return std::string("skip: can't mount over the files: ") + std::strerror(errno);
    }
    seen += snapshot();
    // Detached at once, though the kept descriptors still hold them.
    if (::umount2("/etc/os-release", MNT_DETACH) != 0 ||
        ::umount2("/proc/cpuinfo", MNT_DETACH) != 0) {
      return seen + "umount failed: " + std::strerror(errno);
    }
    return seen + snapshot();
  });
  if (outcome.starts_with("skip: ")) GTEST_SKIP() << outcome.substr(6);
  const std::string host_view = snapshot();
  EXPECT_EQ(outcome, host_view + "Mounted Model | mounted\n" + host_view);
}

TEST(LinuxQueries, EachThreadKeepsItsFilesOpenUntilItEnds) {
  const std::filesystem::path cpuinfo = "/proc/cpuinfo";
  // Taken first because this thread may already hold the file open from an earlier test; only the
  // difference counts.
  const int before = OpenOn(cpuinfo);
  int while_running = -1;
  std::thread([&] {
    // A failed ASSERT leaves just the lambda, so while_running keeps its -1 and the check after
    // the join fails too.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(ServerInfo(LinuxSystemQueries()).ok());
    while_running = OpenOn(cpuinfo);
  }).join();
  // Three snapshots add one descriptor, not three: the thread opened the file once and reused it.
  // After the join that descriptor is gone again.
  EXPECT_EQ(while_running, before + 1);
  EXPECT_EQ(OpenOn(cpuinfo), before);
}

TEST(LinuxQueries, SnapshotsOnSeveralThreadsAgree) {
  const Result<SysInfo> reference = ServerInfo();
  ASSERT_TRUE(reference.ok()) << reference.error().message;
  // Sized before any thread starts and never resized, so the references stay valid. Each thread
  // writes only its own element, which is why no lock is needed.
  std::vector<std::string> bodies(8);
  std::vector<std::thread> threads;
  for (std::string& body : bodies) {
    threads.emplace_back([&body] {
      for (int i = 0; i < 50; ++i) {
        const Result<SysInfo> info = ServerInfo();
        if (!info.ok()) return;
        // AppendJson adds to the end, so without this the bodies of successive snapshots would
        // pile up.
        body.clear();
        AppendJson(body, *info);
      }
    });
  }
  // Joining makes the threads' writes visible here; the bodies may be compared only afterwards.
  for (std::thread& t : threads) t.join();
  std::string want;
  AppendJson(want, *reference);
  for (const std::string& body : bodies) EXPECT_EQ(body, want);
}

}  // namespace
}  // namespace tallyloom::server
