// The request_reader target's input format, shared with the reader's unit test that replays its
// seeds: byte 0 seeds the splits; 0xFF instead pads the first request's header to within 128
// bytes of the limit, byte 1 choosing how close (and the splits are large pieces). The rest is
// what the peer sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/request_reader.h"

namespace tallyloom::fuzz {

struct ReaderInput {
  std::uint8_t seed = 0;
  bool padded = false;
  std::string stream;
};

// nullopt for an input too short to mean anything, or one padded without a request line.
inline std::optional<ReaderInput> ParseReaderInput(std::string_view data) {
  if (data.size() < 2) return std::nullopt;
  ReaderInput input;
  input.seed = static_cast<std::uint8_t>(data[0]);
  input.padded = input.seed == 0xFF;
  input.stream = std::string(data.substr(input.padded ? 2 : 1));
  if (!input.padded) return input;
  // Lands the first request's header section within 128 bytes below or above the limit.
  std::string& stream = input.stream;
  const std::size_t line_end = stream.find("\r\n");
  if (line_end == std::string::npos) return std::nullopt;
  const std::size_t header_end = stream.find("\r\n\r\n");
  const std::size_t rest = header_end == std::string::npos ? stream.size() : header_end + 4;
  const std::size_t target =
      server::RequestReader::kHeaderLimit - 128 + static_cast<std::uint8_t>(data[1]);
  const std::size_t overhead = rest + 9;  // "X-Pad: " and its CR LF
  if (target <= overhead) return std::nullopt;
  stream.insert(line_end + 2, "X-Pad: " + std::string(target - overhead, 'a') + "\r\n");
  return input;
}

}  // namespace tallyloom::fuzz
