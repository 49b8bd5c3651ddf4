// The four system queries on Linux, each callable on its own (the benchmarks time them one by one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/sysinfo/kept_open_file.h"
#include "server/sysinfo/sysinfo.h"

namespace tallyloom::server {

// The files the Linux queries read, kept open by the thread that reads them (each thread has its
// own, so the queries stay safe on several threads without a lock).
struct LinuxFiles {
  MountWatch mounts;
  KeptOpenFile cpuinfo{"/proc/cpuinfo", &mounts};
  KeptOpenFile os_release[2] = {KeptOpenFile{"/etc/os-release"},
                                KeptOpenFile{"/usr/lib/os-release"}};
};

// The calling thread's files, opened at their first read and closed when the thread ends.
LinuxFiles& ThisThreadsLinuxFiles();

// Host name: uname(2) nodename. Platform: see LinuxPlatform, over this thread's os-release files.
// Fails only when uname fails.
std::optional<HostFacts> LinuxHost();

// The first processor record of /proc/cpuinfo (only the first entry's model name is ever used,
// and the kernel formats a whole record for every record a read reaches, so we read no further).
// Empty when the file can't be read or holds no record.
std::vector<CpuEntry> LinuxCpus();

// sysinfo(2) totalram * mem_unit. Fails when the call fails or the product overflows.
std::optional<std::uint64_t> LinuxMemoryTotalBytes();

// statvfs(path) f_blocks * f_frsize. Fails when the call fails or the product overflows.
std::optional<std::uint64_t> LinuxDiskTotalBytes(const char* path);

// All four together.
const SystemQueries& LinuxSystemQueries();

// The platform name: the "ID" of the first of `os_release_files` that names one (a missing or
// unreadable file names none), lower-cased; when none does, `kernel_name` lower-cased. Each file
// is read whole, as it is at this call, in one read of at most 8 KiB; a larger file counts only
// its complete lines within that.
std::string LinuxPlatform(std::span<KeptOpenFile> os_release_files, std::string_view kernel_name);

// The first `max_records` records of a file in /proc/cpuinfo's form, read from its start in reads
// of at most 1 KiB that stop as soon as those records are settled. Empty when the file can't be
// read, or when it goes on past 64 KiB with those records not yet settled.
std::vector<CpuEntry> ReadCpuList(KeptOpenFile& file, std::size_t max_records);

}  // namespace tallyloom::server
