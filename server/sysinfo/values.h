// A value rule the platform sources share: byte totals from two factors.
#pragma once

#include <cstdint>
#include <optional>

namespace tallyloom::server {

// count * unit, or no result when the product does not fit 64 bits (a total we can't state).
inline std::optional<std::uint64_t> ByteTotal(std::uint64_t count, std::uint64_t unit) {
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(count, unit, &total)) return std::nullopt;
  return total;
}

}  // namespace tallyloom::server
