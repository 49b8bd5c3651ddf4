// The macOS source over stand-in kernels, through the same ServerInfo path as on the real host.
#include "server/sysinfo/macos_queries.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/testing/table_mac_kernel.h"

namespace tallyloom::server {
namespace {

using namespace std::string_literals;  // "...\0"s keeps the kernel's NUL

// An Intel Mac with every parameter present.
TableMacKernel IntelMac() {
  // This is the starting point for each case: a case removes or replaces single parameters and
  // leaves the rest valid, so a failure can be traced to that one change.
  TableMacKernel kernel;
  kernel.parameters = {
      {"kern.hostname", "mac-1\0"s},
      {"kern.ostype", "Darwin\0"s},
      {"hw.cpufrequency", TableMacKernel::Uint64Bytes(2600000000)},
      {"machdep.cpu.brand_string", "Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz\0"s},
      {"hw.memsize", TableMacKernel::Uint64Bytes(17179869184)},
  };
  kernel.file_system = MacKernel::FsTotals{131072, 4096};  // 512 MiB
  return kernel;
}

SysInfo IntelRecord() {
  // The record IntelMac must produce: the os type in lower case, 17179869184 bytes of memory as
  // 16384 MiB, and 131072 blocks of 4096 bytes as 512 MiB.
  return {"mac-1", "darwin", "Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz", 16384, 512};
}

struct MacCase {
  int line;
  const char* label;
  // Applied to a fresh IntelMac kernel before the snapshot, while want edits a fresh IntelRecord.
  // Each row therefore states only what differs from the full machine.
  std::function<void(TableMacKernel&)> change;
  std::function<void(SysInfo&)> want;  // null: the snapshot must fail
};

// The bytes are stored as given, with no NUL added, so a row chooses whether the value ends in
// one.
void Set(TableMacKernel& k, const char* name, std::string bytes) { k.parameters[name] = bytes; }
void Drop(TableMacKernel& k, const char* name) { k.parameters.erase(name); }

// For the CPU, one of the two parameters is enough: a brand string alone gives the model name, a
// valid frequency alone gives an empty one, and with neither the snapshot fails. A missing os type
// only empties the platform, while a missing host name, memory size, VM statistics or file system
// fails the whole snapshot.
const MacCase kCases[] = {
    {__LINE__, "everything present", [](TableMacKernel&) {}, [](SysInfo&) {}},
    {__LINE__, "Apple silicon: no rated frequency, brand string read",
     [](TableMacKernel& k) {
       Drop(k, "hw.cpufrequency");
       Set(k, "machdep.cpu.brand_string", "Apple M2\0"s);
     },
     [](SysInfo& i) { i.CPU = "Apple M2"; }},
    {__LINE__, "neither frequency nor brand string",
     [](TableMacKernel& k) {
       Drop(k, "hw.cpufrequency");
       Drop(k, "machdep.cpu.brand_string");
     },
     nullptr},
    {__LINE__, "frequency not 64 bits wide counts as missing",
     [](TableMacKernel& k) {
       // Four bytes instead of eight. The brand string has to go as well, or it would supply the
       // CPU by itself and the ignored frequency would not show.
       Set(k, "hw.cpufrequency", "\x01\x02\x03\x04"s);
       Drop(k, "machdep.cpu.brand_string");
     },
     nullptr},
    {__LINE__, "frequency without brand string: empty model name",
     [](TableMacKernel& k) { Drop(k, "machdep.cpu.brand_string"); },
     [](SysInfo& i) { i.CPU = ""; }},
    {__LINE__, "brand string blanks kept, no NUL",
     [](TableMacKernel& k) { Set(k, "machdep.cpu.brand_string", "  Apple M2 Pro  "s); },
     [](SysInfo& i) { i.CPU = "  Apple M2 Pro  "; }},
    {__LINE__, "host name missing", [](TableMacKernel& k) { Drop(k, "kern.hostname"); }, nullptr},
    {__LINE__, "host name without its NUL",
     [](TableMacKernel& k) { Set(k, "kern.hostname", "mac-1"s); }, [](SysInfo&) {}},
    {__LINE__, "empty host name", [](TableMacKernel& k) { Set(k, "kern.hostname", "\0"s); },
     [](SysInfo& i) { i.Hostname = ""; }},
    {__LINE__, "only the terminating NUL is dropped",
     [](TableMacKernel& k) { Set(k, "kern.hostname", "mac\0\0"s); },
     [](SysInfo& i) { i.Hostname = "mac\0"s; }},
    {__LINE__, "os type missing: empty platform, no failure",
     [](TableMacKernel& k) { Drop(k, "kern.ostype"); }, [](SysInfo& i) { i.Platform = ""; }},
    {__LINE__, "os type lower-cased without NUL",
     [](TableMacKernel& k) { Set(k, "kern.ostype", "DarWIN"s); }, [](SysInfo&) {}},
    {__LINE__, "only ASCII letters are lowered",
     [](TableMacKernel& k) { Set(k, "kern.ostype", "OS\xC3\x89\xff\0"s); },
     [](SysInfo& i) { i.Platform = "os\xC3\x89\xff"; }},
    {__LINE__, "memory size missing", [](TableMacKernel& k) { Drop(k, "hw.memsize"); }, nullptr},
    {__LINE__, "memory size not 64 bits wide",
     [](TableMacKernel& k) { Set(k, "hw.memsize", "\0\0\0\x04"s); }, nullptr},
    {__LINE__, "VM statistics unreadable", [](TableMacKernel& k) { k.vm_statistics = false; },
     nullptr},
    {__LINE__, "statfs fails", [](TableMacKernel& k) { k.file_system.reset(); }, nullptr},
    {__LINE__, "blocks times block size overflows 64 bits",
     [](TableMacKernel& k) {
       // 2^62 blocks of 4 bytes make 2^64, one more than 64 bits can hold. The product would wrap
       // to 0, so the query must fail instead of reporting an empty disk.
       k.file_system = MacKernel::FsTotals{1ull << 62, 4};
     },
     nullptr},
    {__LINE__, "disk just under a MiB",
     [](TableMacKernel& k) {
       // 255 × 4096 = 1044480 bytes, short of 1048576, so the size rounds down to 0 and still
       // counts as success.
       k.file_system = MacKernel::FsTotals{255, 4096};
     },
     [](SysInfo& i) { i.Disk = 0; }},
    {__LINE__, "large disk as a 64-bit product",
     [](TableMacKernel& k) {
       // 2^40 blocks of 2^12 bytes are 2^52 bytes, or 2^32 MiB. That count is itself one too large
       // for 32 bits.
       k.file_system = MacKernel::FsTotals{1ull << 40, 4096};
     },
     [](SysInfo& i) { i.Disk = 1ull << 32; }},
};

TEST(MacSystemQueries, TableOfStandInKernels) {
  for (const MacCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << "line " << c.line << ": " << c.label);
    TableMacKernel kernel = IntelMac();
    c.change(kernel);
    const Result<SysInfo> got = ServerInfo(MacSystemQueries(kernel));
    // Success must match the row in both directions, so an unexpected success is an error too. The
    // check is fatal because the code below reads the record and calls c.want.
    ASSERT_EQ(got.ok(), c.want != nullptr) << (got.ok() ? "" : got.error().message);
    if (!got.ok()) continue;
    SysInfo want = IntelRecord();
    c.want(want);
    EXPECT_EQ(got->Hostname, want.Hostname);
    EXPECT_EQ(got->Platform, want.Platform);
    EXPECT_EQ(got->CPU, want.CPU);
    EXPECT_EQ(got->RAM, want.RAM);
    EXPECT_EQ(got->Disk, want.Disk);
  }
}

TEST(MacSystemQueries, OddBytesReachTheJsonEscaped) {
  TableMacKernel kernel = IntelMac();
  kernel.parameters["kern.hostname"] = "a<b>\n\0"s;
  kernel.parameters["machdep.cpu.brand_string"] = "\xff M2 &\0"s;
  const Result<SysInfo> info = ServerInfo(MacSystemQueries(kernel));
  ASSERT_TRUE(info.ok());
  std::string body;
  AppendJson(body, *info);
  EXPECT_EQ(body, R"({"Hostname":"a\u003cb\u003e\n","Platform":"darwin",)"
                  R"("CPU":"\ufffd M2 \u0026","RAM":16384,"Disk":512})");
}

}  // namespace
}  // namespace tallyloom::server
