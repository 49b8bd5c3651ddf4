// Room in a console stream, given back when dropped.
#include "support/console_room.h"

#include "support/output_stream.h"

namespace tallyloom {

void ConsoleRoom::GiveBack() {
  if (stream_ == nullptr) return;
  OutputStream* const stream = std::exchange(stream_, nullptr);
  const std::size_t held = std::exchange(held_, 0);
  if ((held & kInRing) != 0) stream->LeaveGate();
  stream->GiveBack(held & ~kInRing);
}

}  // namespace tallyloom
