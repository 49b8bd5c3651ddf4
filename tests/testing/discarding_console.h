// A console that drops every line, for tests that count the heap: the node's own console over
// /dev/null, which keeps nothing of what the service writes and takes every write whole, at once.
#pragma once

#include <fcntl.h>

#include "support/console_sink.h"

namespace tallyloom::test {

// Opened once for the process and never closed: a console may be written to until it is gone.
inline int DevNull() {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

class DiscardingConsole final : public ConsoleSink {
 public:
  DiscardingConsole() : ConsoleSink(DevNull(), DevNull()) {}
};

}  // namespace tallyloom::test
