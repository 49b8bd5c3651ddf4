// The printable test over the generated range table.
#include "support/printable.h"

#include <algorithm>
#include <iterator>

namespace tallyloom {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

constexpr CodePointRange kPrintable[] = {
#include "support/printable_ranges.inc"
};

static_assert(std::size(kPrintable) > 0 && kPrintable[0].first == 0x20 &&
              kPrintable[0].last == 0x7E);

}  // namespace

bool IsPrintable(char32_t code_point) {
  if (code_point < 0x80) return code_point >= 0x20 && code_point < 0x7F;
  // The first range whose end is not below the code point is the only one that can hold it.
  const auto* range =
      std::lower_bound(std::begin(kPrintable), std::end(kPrintable), code_point,
                       [](const CodePointRange& r, char32_t cp) { return r.last < cp; });
  return range != std::end(kPrintable) && range->first <= code_point;
}

}  // namespace tallyloom
