// ConsoleRoom: room for one line in a console stream's bound on waiting lines, owned by whoever
// holds it and given back when it is dropped, on every path.
#pragma once

#include <cstddef>
#include <utility>

namespace tallyloom {

class OutputStream;

// Handed out by the stream (OutputStream::TakeRoomFor, or WhenRoomFor's callback) before the line
// is built, and handed over with the line, which the room then stands for until it has left: a
// connection that ends, or a step that throws, between the two gives the room back by dropping it.
// A line in a ring's hands holds its room (and the stream's gate) until the ring's write has ended.
// The stream must outlive every room it handed out.
class ConsoleRoom {
 public:
  ConsoleRoom() = default;  // no room
  ConsoleRoom(ConsoleRoom&& other) noexcept
      : stream_(std::exchange(other.stream_, nullptr)), held_(std::exchange(other.held_, 0)) {}
  ConsoleRoom& operator=(ConsoleRoom&& other) noexcept {
    if (this != &other) {
      GiveBack();
      stream_ = std::exchange(other.stream_, nullptr);
      held_ = std::exchange(other.held_, 0);
    }
    return *this;
  }
  ConsoleRoom(const ConsoleRoom&) = delete;
  ConsoleRoom& operator=(const ConsoleRoom&) = delete;
  ~ConsoleRoom() { GiveBack(); }

  explicit operator bool() const { return stream_ != nullptr; }
  std::size_t bytes() const { return held_ & ~kInRing; }
  // It stands for a ring's write too (OutputStream::ClaimForRing), until RingWriteEnded.
  bool in_ring() const { return (held_ & kInRing) != 0; }
  // Gives the room back now (a ring's write still held by it ends as one that took the whole
  // line); nothing when it holds none.
  void GiveBack();

 private:
  friend class OutputStream;
  // Set while the room also stands for a ring's write through the stream's gate. Kept in the
  // byte count's top bit, so that a room is two words: every request state holds one.
  static constexpr std::size_t kInRing = ~(~std::size_t{0} >> 1);

  ConsoleRoom(OutputStream* stream, std::size_t bytes) : stream_(stream), held_(bytes) {}

  OutputStream* stream_ = nullptr;
  std::size_t held_ = 0;  // bytes, and kInRing
};

}  // namespace tallyloom
