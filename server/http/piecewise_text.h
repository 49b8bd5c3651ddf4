// Text made of pieces, each copied as it is or escaped, and produced a bounded amount at a time.
// A redirect repeats its request's target twice, escaped up to five times its size; built whole,
// a peer that never reads it would hold several times its request in the node's memory
// (docs/PERFORMANCE.md "A large request", measured by tests/hostile/limits_floods.py). What
// producing every redirect this way costs, measured again against another build:
//   bench/ab.py OTHER/tallyloom THIS/tallyloom --path /server_info/ --conns 64 --rounds 6
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tallyloom::server {

enum class Escape {
  kNone,
  kLocation,  // every byte from 0x80 up as "%xx" in lower-case hex (a redirect's Location)
  kHtml,      // & < > " ' as &amp; &lt; &gt; &#34; &#39; (an HTML attribute), other bytes as is
};

void AppendEscaped(std::string& out, std::string_view text, Escape escape);
std::size_t EscapedSize(std::string_view text, Escape escape);

class PiecewiseText {
 public:
  // Adds a piece that the caller keeps alive, unchanged, until the text has been produced.
  void Add(std::string_view text, Escape escape = Escape::kNone);
  // Adds a copy of text (for short texts built on the spot).
  void AddCopy(std::string_view text);

  // Appends to out until it holds at least `budget` bytes (a few more at most) or the text is
  // done. Returns false once nothing is left.
  bool AppendNext(std::string& out, std::size_t budget);
  bool done() const { return next_ == pieces_.size(); }
  // Forgets every piece, keeping the copies' memory for the next text.
  void Clear();
  // Frees the copies' memory when it is larger than bound.
  void ReleaseLarger(std::size_t bound) {
    if (copies_.capacity() > bound) std::string().swap(copies_);
  }

 private:
  struct Piece {
    std::string_view text;        // a piece the caller keeps
    std::size_t copy_offset = 0;  // a copy: where it lies in copies_, which may move as it grows
    std::size_t copy_size = 0;
    Escape escape = Escape::kNone;
    bool copied = false;
  };
  std::string_view TextOf(const Piece& piece) const;

  // Empty but for redirects: an ordinary answer's buffers move in and out of the idle pool
  // cheaply.
  std::vector<Piece> pieces_;
  std::size_t next_ = 0;    // the piece being produced
  std::size_t offset_ = 0;  // bytes of it produced so far
  std::string copies_;
};

}  // namespace tallyloom::server
