// The receive buffers: one mapping for the kernel's ring of buffer addresses, one for the bytes.
#include "server/http/uring/provided_buffers.h"

#include <sys/mman.h>

#include <cerrno>

#include "server/console/service_lines.h"

namespace tallyloom::server::uring {
namespace {

// Lends the kernel 128 receive buffers of 1024 bytes each, cut from one block, and takes them back
// after use. Register maps the block and the ring of addresses, then queues every buffer through
// the same GiveBack and Publish that later return used ones. A buffer's id is its position in the
// block, so Bytes and GiveBack find it by arithmetic: id 3 starts at byte 3072. A view from Bytes
// holds only until its id is given back and published.
constexpr std::size_t kRingBytes = ProvidedBuffers::kCount * sizeof(io_uring_buf);
constexpr std::size_t kMemoryBytes = ProvidedBuffers::kCount * ProvidedBuffers::kSize;

// Populated at once: the buffers are a fixed cost of the io thread, not of the connections whose
// bytes first touch them.
void* Map(std::size_t bytes) {
  void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  return at == MAP_FAILED ? nullptr : at;
}

}  // namespace

ProvidedBuffers::~ProvidedBuffers() {
  if (ring_ != nullptr) ::munmap(ring_, kRingBytes);
  if (memory_ != nullptr) ::munmap(memory_, kMemoryBytes);
}

Status<> ProvidedBuffers::Register(io_uring* ring) {
  ring_ = static_cast<io_uring_buf_ring*>(Map(kRingBytes));
  memory_ = static_cast<char*>(Map(kMemoryBytes));
  // If only one mapping succeeded, its pointer stays set and the destructor unmaps it.
  if (ring_ == nullptr || memory_ == nullptr) return Error{SystemCallErrorText("mmap", errno)};
  io_uring_buf_ring_init(ring_);
  io_uring_buf_reg registration{};
  registration.ring_addr = reinterpret_cast<std::uintptr_t>(ring_);
  registration.ring_entries = kCount;
  registration.bgid = kGroup;
  if (const int result = io_uring_register_buf_ring(ring, &registration, 0); result != 0) {
    return Error{SystemCallErrorText("io_uring_register", -result)};
  }
  for (unsigned id = 0; id < kCount; ++id) GiveBack(id);
  Publish();
  return Done{};
}

std::string_view ProvidedBuffers::Bytes(unsigned id, std::size_t length) const {
  return {memory_ + std::size_t{id} * kSize, length};
}

void ProvidedBuffers::GiveBack(unsigned id) {
  // The last argument counts slots past the published tail: the third buffer since Publish goes in
  // at offset 2, so none overwrites another.
  io_uring_buf_ring_add(ring_, memory_ + std::size_t{id} * kSize, kSize,
                        static_cast<unsigned short>(id), io_uring_buf_ring_mask(kCount),
                        static_cast<int>(given_back_));
  ++given_back_;
}

void ProvidedBuffers::Publish() {
  if (given_back_ == 0) return;
  io_uring_buf_ring_advance(ring_, static_cast<int>(given_back_));
  given_back_ = 0;
}

}  // namespace tallyloom::server::uring
