// Placeholder: replaced by the snapshot work.
#include "server/sysinfo.h"

namespace tallyloom::server {
Result<SysInfo> ServerInfo() { return Error{"not built yet"}; }
}  // namespace tallyloom::server
