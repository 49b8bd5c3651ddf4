// The router the fuzz targets answer with: the service's own route over fixed host facts, a
// fixed clock; the line an answer leaves for standard output is checked to be one whole line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "server/http/router.h"
#include "server/server.h"
#include "support/clock.h"
#include "tests/testing/fixed_clock.h"

namespace tallyloom::fuzz {

// A console text is one whole line.
inline void CheckOneLine(std::string_view text) {
  FUZZ_CHECK(!text.empty() && text.find('\n') == text.size() - 1);
}

// Built once per process, in the debug run mode so that redirect lines are written too.
inline const server::Router& FuzzRouter() {
  static const testing::FixedClock clock(
      std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  static const server::SystemQueries queries{
      [] {
        return server::HostFacts{"node-3", "linux"};
      },
      [] { return std::vector<server::CpuEntry>{{"Model-7 <fast>"}}; },
      [] { return std::optional<std::uint64_t>(17179869184u); },
      [](const char*) { return std::optional<std::uint64_t>(1u << 29); },
  };
  static const server::Router* router = [] {
    auto* r = new server::Router({&clock, server::RunMode::kDebug});
    server::AddServerInfoRoute(*r, queries);
    return r;
  }();
  return *router;
}

// Answers head as a connection would: the whole answer, the pieces of a long one joined, after
// checking the line it writes to standard output.
inline std::string RouteWhole(const server::RequestHead& head, server::ResponseBuffers& buffers) {
  FuzzRouter().Respond(head, "127.0.0.1", buffers);
  if (!buffers.console_line.empty()) CheckOneLine(buffers.console_line);
  std::string whole = buffers.out;
  while (buffers.NextPiece()) whole += buffers.out;
  return whole;
}

}  // namespace tallyloom::fuzz
