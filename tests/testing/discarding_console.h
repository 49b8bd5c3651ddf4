// A console that drops every line, for tests that count the heap: it keeps nothing of what the
// service writes.
#pragma once

#include <string_view>

#include "support/console_sink.h"

namespace tallyloom::test {

class DiscardingConsole final : public ConsoleSink {
 public:
  void Out(std::string_view) override {}
  void Err(std::string_view) override {}
};

}  // namespace tallyloom::test
