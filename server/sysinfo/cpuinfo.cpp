// The /proc/cpuinfo scanner: a small state machine, so that reads may end anywhere in a line.
#include "server/sysinfo/cpuinfo.h"

#include <cstring>

#include "support/ascii.h"

namespace tallyloom::server {
namespace {

constexpr std::string_view kProcessorKey = "processor";
constexpr std::string_view kModelNameKey = "model name";

}  // namespace

// Runs at the colon and picks the state for the rest of the line. The key is compared only up to
// its last non-blank, so "model name\t" (11 bytes stored, 10 trimmed) still matches. Resetting the
// lengths leaves the bytes that `key` views untouched.
void CpuInfoScanner::EndKey() {
  const std::string_view key(key_, key_trimmed_);
  key_len_ = key_trimmed_ = 0;
  const bool too_long = key_too_long_;
  key_too_long_ = false;
  state_ = State::kSkipLine;
  if (too_long) return;
  if (key == kProcessorKey) {
    // With a limit of 1, a second "processor" line ends the scan here if the first record had no
    // model name line.
    if (cpus_.size() == max_records_) {
      state_ = State::kDone;
      return;
    }
    cpus_.emplace_back();
    record_has_model_ = false;
  } else if (key == kModelNameKey && !cpus_.empty() && !record_has_model_) {
    record_has_model_ = true;
    state_ = State::kSeparator;
  }
}

void CpuInfoScanner::TakeKeyByte(char c) {
  if (c == ':') {
    EndKey();
  } else if (c == '\n') {
    key_len_ = key_trimmed_ = 0;
    key_too_long_ = false;
  } else if (key_len_ == sizeof key_) {
    if (!IsBlank(c)) key_too_long_ = true;
  } else {
    key_[key_len_++] = c;
    if (!IsBlank(c)) key_trimmed_ = key_len_;
  }
}

// The rest of a line from p: its end's next byte, or nullptr when the line goes on past `end`.
const char* CpuInfoScanner::TakeLine(const char* p, const char* end, bool model_name) {
  const auto* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
  if (model_name) cpus_.back().model_name.append(p, nl ? nl : end);
  if (nl == nullptr) return nullptr;
  state_ = model_name && cpus_.size() == max_records_ ? State::kDone : State::kKey;
  return nl + 1;
}

bool CpuInfoScanner::Feed(std::string_view chunk) {
  const char* p = chunk.data();
  const char* const end = p + chunk.size();
  while (p < end && state_ != State::kDone) {
    switch (state_) {
      case State::kKey:
        TakeKeyByte(*p++);
        break;
      case State::kSeparator:
        // The kernel writes "key\t: value": exactly one blank belongs to the layout.
        state_ = State::kModelName;
        if (*p == ' ') ++p;
        break;
      case State::kModelName:
      case State::kSkipLine:
        p = TakeLine(p, end, state_ == State::kModelName);
        if (p == nullptr) return true;
        break;
      case State::kDone:
        break;
    }
  }
  return state_ != State::kDone;
}

}  // namespace tallyloom::server
