// A stand-in MacKernel: a table of parameters in place of the kernel, for tests on any host.
#pragma once

#include <cstring>
#include <functional>
#include <map>

#include "server/sysinfo/macos_kernel.h"

namespace tallyloom::server {

struct TableMacKernel final : MacKernel {
  // Name -> the bytes sysctlbyname would give; a name not in the table can't be read.
  std::map<std::string, std::string, std::less<>> parameters;
  bool vm_statistics = true;
  std::optional<FsTotals> file_system;

  // The eight bytes of a 64-bit parameter, in the host's byte order as the kernel gives them.
  static std::string Uint64Bytes(std::uint64_t value) {
    std::string bytes(sizeof value, '\0');
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
  }

  std::optional<std::string> ParameterString(const char* name) const override {
    const auto it = parameters.find(std::string_view(name));
    if (it == parameters.end()) return std::nullopt;
    return it->second;
  }

  std::optional<std::uint64_t> ParameterUint64(const char* name) const override {
    const auto it = parameters.find(std::string_view(name));
    std::uint64_t value = 0;
    if (it == parameters.end() || it->second.size() != sizeof value) return std::nullopt;
    std::memcpy(&value, it->second.data(), sizeof value);
    return value;
  }

  bool VmStatisticsReadable() const override { return vm_statistics; }

  std::optional<FsTotals> FileSystemTotals(const char*) const override { return file_system; }
};

}  // namespace tallyloom::server
