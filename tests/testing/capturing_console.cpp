// The capturing console.
#include "tests/testing/capturing_console.h"

namespace tallyloom {
namespace {

// Keeps each write as its own element and joins them only on reading, so one record gives both the
// whole text and the separate calls; one mutex guards both lists.
std::string Join(const std::vector<std::string>& parts) {
  std::string all;
  for (const auto& part : parts) all += part;
  return all;
}

}  // namespace

void CapturingConsoleSink::Out(std::string_view text) {
  std::lock_guard lock(mutex_);
  // Stores a copy, since the view's bytes may be gone after the call.
  out_.emplace_back(text);
}

void CapturingConsoleSink::Err(std::string_view text) {
  std::lock_guard lock(mutex_);
  err_.emplace_back(text);
}

std::string CapturingConsoleSink::out() const {
  // Held through Join, which walks out_ by reference while another thread may be appending.
  std::lock_guard lock(mutex_);
  return Join(out_);
}

std::string CapturingConsoleSink::err() const {
  std::lock_guard lock(mutex_);
  return Join(err_);
}

std::vector<std::string> CapturingConsoleSink::out_writes() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::vector<std::string> CapturingConsoleSink::err_writes() const {
  std::lock_guard lock(mutex_);
  return err_;
}

}  // namespace tallyloom
