// Request heads with faults at chosen bytes, for the tests that feed them in pieces: which fault
// the reader names must follow the bytes, never how many of them one read delivered.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallyloom::test {

// A head of exactly `size` bytes, blank line included: "GET / HTTP/1.1", a Host field, then
// each of `placed` at its offset (in increasing order), with filler fields around them.
inline std::string HeadWithBytesAt(std::size_t size,
                                   const std::vector<std::pair<std::size_t, std::string>>& placed) {
  constexpr std::string_view kFillerName = "X-Pad: ";
  constexpr std::size_t kShortestFiller = kFillerName.size() + 2;
  std::string head = "GET / HTTP/1.1\r\nHost: n\r\n";
  const auto fill_to = [&head, kFillerName](std::size_t offset) {
    while (head.size() < offset) {
      std::size_t line = std::min<std::size_t>(offset - head.size(), 100);
      // Never leave a gap too short for a filler of its own.
      if (offset - head.size() - line < kShortestFiller) line = offset - head.size();
      if (line < kShortestFiller) throw std::logic_error("no room for a filler field");
      head += std::string(kFillerName) + std::string(line - kShortestFiller, 'p') + "\r\n";
    }
    if (head.size() != offset) throw std::logic_error("placed bytes overlap");
  };
  for (const auto& [offset, bytes] : placed) {
    fill_to(offset);
    head += bytes;
  }
  fill_to(size - 2);
  return head + "\r\n";
}

// The stream of the report that the two cores answered differently: 1,996 bytes, a header line
// without a colon at byte 395 and a bare CR at byte 1,320, behind a line that ends with a bare LF
// (an LF CR pair for CR LF). The line without a colon comes first: "malformed header field".
inline std::string ColonlessLineThenBareCr() {
  const std::string bare_lf_cr = "X-Bare: b\n\rX-After: a\r\n";
  return HeadWithBytesAt(1996,
                         {{395, "NoColonHere\r\n"}, {1320 - bare_lf_cr.find('\r'), bare_lf_cr}});
}

}  // namespace tallyloom::test
