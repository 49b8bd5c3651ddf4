// The four system queries on macOS, over a MacKernel (the real one, or a stand-in in tests).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "server/sysinfo/macos_kernel.h"
#include "server/sysinfo/sysinfo.h"

namespace tallyloom::server {

// Host name: "kern.hostname" without its NUL; unreadable fails the query. Platform:
// "kern.ostype" without its NUL, lower-cased ("darwin"); unreadable gives "" and no failure.
std::optional<HostFacts> MacHost(const MacKernel& kernel);

// One entry when "hw.cpufrequency" reads as a 64-bit value, or when it is missing (Apple
// silicon has none) but "machdep.cpu.brand_string" reads; otherwise empty. The model name is the
// brand string without its NUL, untrimmed, or "" when unreadable.
std::vector<CpuEntry> MacCpus(const MacKernel& kernel);

// "hw.memsize" in bytes. Fails when it can't be read or the virtual-memory statistics can't.
std::optional<std::uint64_t> MacMemoryTotalBytes(const MacKernel& kernel);

// statfs(path): blocks * block size. Fails when the call fails or the product overflows.
std::optional<std::uint64_t> MacDiskTotalBytes(const MacKernel& kernel, const char* path);

// All four over `kernel`, which must outlive the result.
SystemQueries MacSystemQueries(const MacKernel& kernel);

}  // namespace tallyloom::server
