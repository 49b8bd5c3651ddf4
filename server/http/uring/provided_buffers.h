// ProvidedBuffers: the receive buffers an io thread lends the kernel, which picks one for each
// receive as bytes arrive. No connection owns a buffer while it waits for its peer.
#pragma once

#include <liburing.h>

#include <cstddef>
#include <string_view>

#include "support/result.h"

namespace tallyloom::server::uring {

class ProvidedBuffers {
 public:
  static constexpr unsigned kCount = 128;  // a power of two, as the kernel wants
  static constexpr std::size_t kSize = 1024;
  static constexpr int kGroup = 0;

  ProvidedBuffers() = default;
  // Unmaps the memory: the ring must be gone, or have unregistered them, before.
  ~ProvidedBuffers();
  ProvidedBuffers(const ProvidedBuffers&) = delete;
  ProvidedBuffers& operator=(const ProvidedBuffers&) = delete;

  // Maps the buffers and lends them all to ring under kGroup.
  Status<> Register(io_uring* ring);
  // The bytes a receive left in buffer id.
  std::string_view Bytes(unsigned id, std::size_t length) const;
  // Hands buffer id back to the kernel; the kernel sees it after Publish.
  void GiveBack(unsigned id);
  // Makes the buffers given back since the last call usable by the kernel again.
  void Publish();

 private:
  io_uring_buf_ring* ring_ = nullptr;
  char* memory_ = nullptr;
  unsigned given_back_ = 0;
};

}  // namespace tallyloom::server::uring
