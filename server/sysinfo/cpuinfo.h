// Reading the CPU list out of the text of /proc/cpuinfo, a chunk at a time.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "server/sysinfo/sysinfo.h"

namespace tallyloom::server {

// The text is lines of "key<blanks>: value". A record begins at each line whose key is
// "processor"; lines before the first such line belong to no record. A record's model name is
// the value of its first "model name" line, the one blank after the colon dropped and nothing
// else changed; a record without that line has an empty model name. Lines without a colon are
// ignored. Chunks may split the text anywhere, even inside a key.
class CpuInfoScanner {
 public:
  static constexpr std::size_t kAllRecords = std::numeric_limits<std::size_t>::max();

  // Stops wanting input once `max_records` records are settled: the last one's model name line
  // has ended, or the record after it has begun.
  explicit CpuInfoScanner(std::size_t max_records = kAllRecords) : max_records_(max_records) {}

  // Takes the next bytes of the text. Returns false once further bytes could change nothing;
  // the rest of the chunk is then left unread.
  bool Feed(std::string_view chunk);

  // The records seen so far, as if the text ended here (a model name cut short is kept as cut).
  std::vector<CpuEntry> Take() && { return std::move(cpus_); }

 private:
  enum class State { kKey, kSeparator, kModelName, kSkipLine, kDone };

  void EndKey();
  void TakeKeyByte(char c);
  const char* TakeLine(const char* p, const char* end, bool model_name);

  std::size_t max_records_;
  std::vector<CpuEntry> cpus_;
  State state_ = State::kKey;
  bool record_has_model_ = false;
  // The key of the current line; the keys we look for are short, so longer ones just don't match.
  char key_[16] = {};
  std::size_t key_len_ = 0;      // bytes stored, trailing blanks included
  std::size_t key_trimmed_ = 0;  // bytes up to the last non-blank
  bool key_too_long_ = false;
};

}  // namespace tallyloom::server
