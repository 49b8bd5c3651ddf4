// A raw-socket HTTP client for tests: sends exact bytes, reads answers with bounded waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallyloom::test {

struct HttpAnswer {
  std::string status_line;  // without CR LF
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  std::string raw;  // every byte of the answer

  // The value of the only field named name (case-insensitive); nullopt when absent.
  std::optional<std::string> Header(std::string_view name) const;
  std::vector<std::string> HeaderNames() const;
};

class TestClient {
 public:
  // How long an answer that is expected may take: on two cores busy with other suites a failure
  // report's stack trace alone can take seconds. Only an answer that never comes waits it out;
  // a test that wants none uses QuietFor.
  static constexpr std::chrono::milliseconds kWait{30000};

  // Connects to the loopback address of the family given ("127.0.0.1" or "::1").
  explicit TestClient(std::uint16_t port, const char* address = "127.0.0.1");
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }  // for a test that sends its own way
  bool Send(std::string_view bytes);
  void ShutdownSend();

  // Reads one answer framed by its Content-Length (none for an answer to HEAD, or read to the
  // end of the connection when there is no Content-Length). nullopt if it doesn't come whole
  // within wait.
  std::optional<HttpAnswer> Read(bool head_request = false, std::chrono::milliseconds wait = kWait);

  // Everything until the peer closes; nullopt if it doesn't close within wait.
  std::optional<std::string> ReadToClose(std::chrono::milliseconds wait = kWait);

  // True if no byte arrives and the connection stays open for wait.
  bool QuietFor(std::chrono::milliseconds wait);

  // Waits until some bytes of an answer have arrived, without reading them: the server has begun
  // to send. False if none come within wait.
  bool AnswerBegun(std::chrono::milliseconds wait = kWait);

 private:
  // Reads what is available into pending_, waiting at most until deadline. False on timeout,
  // end of connection (then closed_ is set) or error.
  bool Fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool closed_ = false;
  std::string pending_;
};

// Sends one request on a fresh connection and reads its answer.
std::optional<HttpAnswer> RoundTrip(std::uint16_t port, std::string_view request,
                                    bool head_request = false);

}  // namespace tallyloom::test
