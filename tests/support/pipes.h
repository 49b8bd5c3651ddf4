// Pipes for tests of a console whose reader is slow.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace tallyloom::test {

// Fills a pipe until not one more byte fits; returns what it wrote.
inline std::string FillPipe(int write_end) {
  ::fcntl(write_end, F_SETFL, O_NONBLOCK);
  std::string filled;
  const std::string filler(512, 'f');
  while (::write(write_end, filler.data(), filler.size()) > 0) filled += filler;
  while (::write(write_end, "f", 1) > 0) filled += 'f';
  ::fcntl(write_end, F_SETFL, 0);
  return filled;
}

// Everything until every write end is closed.
inline std::string ReadToEnd(int read_end) {
  std::string all;
  char chunk[65536];
  for (ssize_t n; (n = ::read(read_end, chunk, sizeof chunk)) > 0;) {
    all.append(chunk, static_cast<std::size_t>(n));
  }
  return all;
}

}  // namespace tallyloom::test
