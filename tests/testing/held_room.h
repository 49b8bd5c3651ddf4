// Room on the console's standard output that a test holds, so that a request must wait for its
// own; and how much of the short lines' share is free, which tells whether a request has taken
// room for its line.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "support/console_sink.h"

namespace tallyloom::test {

class HeldRoom {
 public:
  explicit HeldRoom(ConsoleSink& console) : console_(console) {}
  // Holds room of `bytes` (in the share of lines of that size).
  void Hold(std::size_t bytes) { held_.push_back(console_.OutRoomFor(bytes)); }
  void GiveBackOne() { held_.pop_back(); }
  void GiveBackAll() { held_.clear(); }
  // Short lines' rooms of the largest size that still fit: all of them when nobody holds any.
  std::size_t ShortRoomsLeft() {
    std::vector<ConsoleRoom> taken;
    while (ConsoleRoom room = console_.OutRoomFor(ConsoleLimits::kShortLine)) {
      taken.push_back(std::move(room));
    }
    return taken.size();
  }

 private:
  ConsoleSink& console_;
  std::vector<ConsoleRoom> held_;
};

inline constexpr std::size_t kShortRooms = ConsoleLimits::kShortShare / ConsoleLimits::kShortLine;

}  // namespace tallyloom::test
