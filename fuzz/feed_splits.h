// The piece sizes in which the HTTP targets feed a connection's bytes to the request reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace tallyloom::fuzz {

// A small deterministic generator, so a finding replays from its input alone.
class Splits {
 public:
  // large: pieces of 511 bytes and more only, for a megabyte of header that would otherwise
  // take thousands of tiny feeds per run.
  explicit Splits(std::uint32_t seed, bool large = false)
      : state_(seed * 2654435761u + 1), large_(large) {}
  std::size_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    static constexpr std::size_t kSizes[] = {1, 1, 2, 3, 5, 8, 17, 64, 511, 4096, 65536};
    constexpr std::size_t kFirstLarge = 8;
    const std::size_t first = large_ ? kFirstLarge : 0;
    return kSizes[first + state_ % (std::size(kSizes) - first)];
  }

 private:
  std::uint32_t state_;
  bool large_;
};

}  // namespace tallyloom::fuzz
