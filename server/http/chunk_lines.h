// The lines of a chunked body (chunk lines and the last chunk's trailer section), checked against
// RFC 9112's grammar before Beast reads them. Beast 1.81 takes any byte inside a quoted extension
// value, and scans to the end of its buffer for every read when a quote is left open.
#pragma once

#include <cstddef>
#include <string_view>

namespace tallyloom::server {

// True when line (without its CR LF) is chunk-size [chunk-ext] (RFC 9112 7.1, 7.1.1): names and
// unquoted values are tokens, quoted values hold only HTAB, SP, visible ASCII and obs-text, and a
// quoted-pair escapes none of the others.
bool IsChunkLine(std::string_view line);

// Watches the bytes that wait in front of the parser while it stands between chunks, so that it
// is handed a chunk line only once the line is complete and sound, and the last chunk only with
// its whole trailer section. Each byte is looked at once, however the bytes arrive.
class ChunkLineWatch {
 public:
  enum class Verdict {
    kWaiting,    // the line (or the trailer section) is not complete yet
    kReady,      // complete and sound: the parser may read it
    kMalformed,  // refuse the request
  };

  // Starts at a new position: the body's first chunk line, or the CR LF that ends a chunk's data.
  void Restart(bool after_chunk_data);

  // pending: the bytes from the position on. Each call sees at least the bytes of the one before.
  Verdict Look(std::string_view pending);

 private:
  enum class Stage { kDataEnd, kChunkLine, kTrailer, kReady };
  enum class LineEnd { kNotYet, kFound, kBroken };
  // Looks for the CR LF that ends the line beginning at line_start_; end is where the CR is.
  LineEnd FindLineEnd(std::string_view pending, std::size_t& end);

  Stage stage_ = Stage::kChunkLine;
  std::size_t line_start_ = 0;
  std::size_t scanned_ = 0;
};

}  // namespace tallyloom::server
