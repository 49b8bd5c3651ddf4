// HostSystemQueries(): the platform's own source, chosen when the binary is built.
#include "server/sysinfo/sysinfo.h"

#if defined(__APPLE__)
#include "server/sysinfo/macos_kernel.h"
#include "server/sysinfo/macos_queries.h"
#elif defined(__linux__)
#include "server/sysinfo/linux_queries.h"
#else
#error "the host snapshot has sources for Linux and macOS only"
#endif

namespace tallyloom::server {

const SystemQueries& HostSystemQueries() {
#if defined(__APPLE__)
  static const SystemQueries queries = MacSystemQueries(DarwinKernel());
  return queries;
#else
  return LinuxSystemQueries();
#endif
}

}  // namespace tallyloom::server
