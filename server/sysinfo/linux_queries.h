// The four system queries on Linux, each callable on its own (the benchmarks time them one by one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/sysinfo/sysinfo.h"

namespace tallyloom::server {

// Host name: uname(2) nodename. Platform: see LinuxPlatform. Fails only when uname fails.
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

// The platform name: the "ID" of the first of `os_release_paths` that names one (a missing or
// unreadable file names none), lower-cased; when none does, `kernel_name` lower-cased.
std::string LinuxPlatform(std::initializer_list<const char*> os_release_paths,
                          std::string_view kernel_name);

// The first `max_records` records of a file in /proc/cpuinfo's form, read in reads of at most
// 1 KiB that stop as soon as those records are settled. Empty when the file can't be read.
std::vector<CpuEntry> ReadCpuList(const char* path, std::size_t max_records);

}  // namespace tallyloom::server
