// The platform calls the macOS source needs, as an interface: kernel parameters by name, the
// virtual-memory statistics call and statfs. The real one exists on macOS only; tests stand a
// table in for the kernel, so the source is built and checked on every host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tallyloom::server {

class MacKernel {
 public:
  struct FsTotals {
    std::uint64_t blocks = 0;
    std::uint64_t block_size = 0;
  };

  virtual ~MacKernel() = default;

  // The parameter's bytes exactly as sysctlbyname gives them (a string parameter usually ends
  // with its NUL), or no result when it can't be read.
  virtual std::optional<std::string> ParameterString(const char* name) const = 0;

  // The parameter's value when it can be read as exactly 64 bits, else no result.
  virtual std::optional<std::uint64_t> ParameterUint64(const char* name) const = 0;

  // Whether the kernel's virtual-memory statistics (host_statistics64) can be read.
  virtual bool VmStatisticsReadable() const = 0;

  // statfs(path): block count and block size, or no result when the call fails.
  virtual std::optional<FsTotals> FileSystemTotals(const char* path) const = 0;

  // All of these are called from several threads at once.
};

// The running kernel; macOS builds only. Lives as long as the process.
const MacKernel& DarwinKernel();

}  // namespace tallyloom::server
