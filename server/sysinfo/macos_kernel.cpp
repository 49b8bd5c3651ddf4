// The real MacKernel: sysctlbyname(3), host_statistics64 and statfs(2). Built on macOS only.
#include "server/sysinfo/macos_kernel.h"

#include <mach/mach.h>
#include <sys/mount.h>
#include <sys/param.h>
#include <sys/sysctl.h>

#include <cerrno>

namespace tallyloom::server {
namespace {

class Darwin final : public MacKernel {
 public:
  std::optional<std::string> ParameterString(const char* name) const override {
    // The value may grow between the size query and the read (a new host name): ask again.
    for (int attempt = 0; attempt < 4; ++attempt) {
      std::size_t size = 0;
      if (::sysctlbyname(name, nullptr, &size, nullptr, 0) != 0) return std::nullopt;
      std::string value(size, '\0');
      if (::sysctlbyname(name, value.data(), &size, nullptr, 0) == 0) {
        value.resize(size);
        return value;
      }
      if (errno != ENOMEM) return std::nullopt;
    }
    return std::nullopt;
  }

  std::optional<std::uint64_t> ParameterUint64(const char* name) const override {
    std::uint64_t value = 0;
    std::size_t size = sizeof value;
    if (::sysctlbyname(name, &value, &size, nullptr, 0) != 0 || size != sizeof value) {
      return std::nullopt;
    }
    return value;
  }

  bool VmStatisticsReadable() const override {
    vm_statistics64_data_t stats;
    // HOST_VM_INFO64_COUNT spelt out: the macro's C-style cast trips our warnings.
    mach_msg_type_number_t count =
        static_cast<mach_msg_type_number_t>(sizeof stats / sizeof(integer_t));
    // mach_host_self() adds a reference to the port each call; give it back, or every
    // snapshot would leak one.
    const mach_port_t host = ::mach_host_self();
    const kern_return_t status =
        ::host_statistics64(host, HOST_VM_INFO64, reinterpret_cast<host_info64_t>(&stats), &count);
    ::mach_port_deallocate(::mach_task_self(), host);
    return status == KERN_SUCCESS;
  }

  std::optional<FsTotals> FileSystemTotals(const char* path) const override {
    struct statfs fs;
    if (::statfs(path, &fs) != 0) return std::nullopt;
    return FsTotals{static_cast<std::uint64_t>(fs.f_blocks),
                    static_cast<std::uint64_t>(fs.f_bsize)};
  }
};

}  // namespace

const MacKernel& DarwinKernel() {
  static const Darwin kernel;
  return kernel;
}

}  // namespace tallyloom::server
