// The raw-socket test client.
#include "tests/support/http_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tallyloom::test {
namespace {

// A blocking HTTP client over one socket. Fill is the step that receives: it waits up to a
// deadline and appends to pending_, setting closed_ when the connection ends or fails. Read parses
// one answer from the front of pending_ and leaves later bytes for the next call, while
// ReadToClose takes whatever came before the end. Each of these calls fixes its deadline once, so
// a peer that trickles bytes can't prolong the wait.
int MillisLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // A deadline that has passed gives 0, so poll just looks and returns; a negative timeout would
  // make it wait without end.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Parses a complete head at the start of text into answer; returns its length, 0 if the head
// is not complete yet.
std::size_t ParseHead(const std::string& text, HttpAnswer& answer) {
  const std::size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  answer = HttpAnswer{};
  std::size_t line_end = text.find("\r\n");
  answer.status_line = text.substr(0, line_end);
  // In "HTTP/1.1 200 OK" the code starts at offset 9 and ends at 12. A shorter line leaves the
  // default status.
  if (answer.status_line.size() >= 12) answer.status = std::atoi(answer.status_line.c_str() + 9);
  std::size_t pos = line_end + 2;
  // The last header line ends at end, which moves pos to end + 2 and stops the loop. A head
  // without headers starts there already.
  while (pos < end + 2) {
    line_end = text.find("\r\n", pos);
    const std::string line = text.substr(pos, line_end - pos);
    const std::size_t colon = line.find(':');
    // A line without a colon is kept whole as the name, with an empty value.
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    // Only one space is dropped, so a test can see further ones.
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    answer.headers.emplace_back(line.substr(0, colon), value);
    pos = line_end + 2;
  }
  return end + 4;
}

}  // namespace

// Compares names without regard to case. A field that occurs twice gives nullopt, just like a
// missing one; HeaderNames shows the difference.
std::optional<std::string> HttpAnswer::Header(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [field, value] : headers) {
    if (field.size() == name.size() && strncasecmp(field.data(), name.data(), name.size()) == 0) {
      if (found) return std::nullopt;
      found = value;
    }
  }
  return found;
}

std::vector<std::string> HttpAnswer::HeaderNames() const {
  std::vector<std::string> names;
  for (const auto& field : headers) names.push_back(field.first);
  return names;
}

TestClient::TestClient(std::uint16_t port, const char* address) {
  const bool v6 = std::strchr(address, ':') != nullptr;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int rc = -1;
  if (v6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    ::inet_pton(AF_INET6, address, &addr.sin6_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  // After a failed connect fd_ is -1 again, so the destructor closes nothing.
  if (rc != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

TestClient::~TestClient() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops because send may take only a part. MSG_NOSIGNAL turns a write to a closed connection into
// a false result instead of a SIGPIPE that would end the test process.
bool TestClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Closes the sending half only: the peer sees the end of input, and answers can still be read.
void TestClient::ShutdownSend() { ::shutdown(fd_, SHUT_WR); }

// False means that nothing was added; closed_ then tells an ended connection from a wait that ran
// out.
bool TestClient::Fill(std::chrono::steady_clock::time_point deadline) {
  if (closed_ || fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, MillisLeft(deadline));
  if (ready <= 0) return false;
  char chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  pending_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<HttpAnswer> TestClient::Read(bool head_request, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  HttpAnswer answer;
  std::size_t head = 0;
  while ((head = ParseHead(pending_, answer)) == 0) {
    if (!Fill(deadline)) return std::nullopt;
  }
  // The Content-Length of an answer to HEAD announces a body that isn't sent, so head_request
  // skips the wait for it.
  const std::optional<std::string> length = answer.Header("Content-Length");
  std::size_t total = head;
  if (length && !head_request) {
    total += std::stoull(*length);
    while (pending_.size() < total) {
      if (!Fill(deadline)) return std::nullopt;
    }
  } else if (!length && !head_request) {
    // Without a length the body ends with the connection. If the deadline comes first, the answer
    // is incomplete and its bytes stay in pending_.
    while (Fill(deadline)) {
    }
    if (!closed_) return std::nullopt;
    total = pending_.size();
  }
  answer.raw = pending_.substr(0, total);
  answer.body = pending_.substr(head, total - head);
  pending_.erase(0, total);
  // A test that counts the process's memory counts ours too: keep none of a large answer.
  if (pending_.empty()) std::string().swap(pending_);
  return answer;
}

std::optional<std::string> TestClient::ReadToClose(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (Fill(deadline)) {
  }
  if (!closed_) return std::nullopt;
  std::string all = std::move(pending_);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  pending_.clear();
  return all;
}

// True only if the wait passes with neither bytes nor a close. Bytes that do arrive stay in
// pending_ for a later Read.
bool TestClient::QuietFor(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const std::size_t before = pending_.size();
  Fill(deadline);
  return !closed_ && pending_.size() == before;
}

// Polls without receiving, so the answer remains in the socket for Read.
bool TestClient::AnswerBegun(std::chrono::milliseconds wait) {
  if (!pending_.empty()) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
}

// The connection closes on return, as the client is local.
std::optional<HttpAnswer> RoundTrip(std::uint16_t port, std::string_view request,
                                    bool head_request) {
  TestClient client(port);
  if (!client.connected() || !client.Send(request)) return std::nullopt;
  return client.Read(head_request);
}

}  // namespace tallyloom::test
