// Which core moves the bytes: Asio's, on every platform, or the io_uring one where the kernel
// allows it. Peers and the console can't tell them apart.
#pragma once

#include <functional>
#include <string_view>

namespace tallyloom::server {

enum class Core {
  kAutomatic,  // io_uring when the kernel lets this process set it up, else Asio
  kAsio,
  kUring,  // forced: serving fails when the kernel refuses it
};

// The environment variable that forces a core, for tests and benchmarks: "asio" or "uring".
inline constexpr const char* kCoreVariable = "LOOM_CORE";

// "asio" and "uring" force that core; anything else, or nothing, is kAutomatic.
Core ParseCore(const char* value);

// ParseCore of the process's LOOM_CORE.
Core ProcessCore();

// Whether this kernel lets the process serve on io_uring: asks it (see uring::ProbeKernel).
bool KernelAllowsUring();

// The core to serve on: kAutomatic becomes kUring when kernel_allows() says so, else kAsio.
Core ChooseCore(Core wanted, const std::function<bool()>& kernel_allows = KernelAllowsUring);

}  // namespace tallyloom::server
