// A console that keeps what was written, for tests. Safe to use from several threads.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/console_sink.h"

namespace tallyloom {

class CapturingConsoleSink final : public ConsoleSink {
 public:
  void Out(std::string_view text) override;
  void Err(std::string_view text) override;
  std::string out() const;
  std::string err() const;
  // Each call's text separately, to check that a line left in one piece.
  std::vector<std::string> out_writes() const;
  std::vector<std::string> err_writes() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> out_;
  std::vector<std::string> err_;
};

}  // namespace tallyloom
