// ConsoleSink: where console text goes. Every call is one line, page or report, and leaves in
// one write so that lines of concurrent writers never mix.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tallyloom {

class ConsoleSink {
 public:
  virtual ~ConsoleSink() = default;
  // Standard output: pages, start-up lines, access-log lines.
  virtual void Out(std::string_view text) = 0;
  // Standard error: errors, the fatal line, failure reports, listener messages.
  virtual void Err(std::string_view text) = 0;
};

// Writes to file descriptors 1 and 2 with write(2). Failed writes are dropped without a word:
// the console is best effort. SIGPIPE keeps its default action, so a closed stdout pipe still
// ends the process at the next write, which operators of the node rely on.
class FdConsoleSink final : public ConsoleSink {
 public:
  void Out(std::string_view text) override;
  void Err(std::string_view text) override;
};

// The process's own console: file descriptors 1 and 2.
ConsoleSink& ProcessConsole();

// Writes all of text to fd, continuing after short writes and EINTR; gives up silently on any
// other error. Returns nothing because no caller may act on a console failure.
void WriteAll(int fd, std::string_view text);

// Keeps what was written, for tests. Safe to use from several threads.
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
