// Choosing the core.
#include "server/http/core.h"

#include <cstdlib>

#include "server/http/uring/kernel_probe.h"

namespace tallyloom::server {

Core ParseCore(const char* value) {
  // getenv gives null for an unset variable, and a string_view can't be built from null.
  if (value == nullptr) return Core::kAutomatic;
  const std::string_view name(value);
  if (name == "asio") return Core::kAsio;
  if (name == "uring") return Core::kUring;
  // Matching is exact, so "URING" lands here too.
  return Core::kAutomatic;
}

Core ProcessCore() { return ParseCore(std::getenv(kCoreVariable)); }

bool KernelAllowsUring() { return uring::ProbeKernel().ok(); }

Core ChooseCore(Core wanted, const std::function<bool()>& kernel_allows) {
  // A forced core returns before kernel_allows runs, so kUring comes back unprobed.
  if (wanted != Core::kAutomatic) return wanted;
  return kernel_allows() ? Core::kUring : Core::kAsio;
}

}  // namespace tallyloom::server
