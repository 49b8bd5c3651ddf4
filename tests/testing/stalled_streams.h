// Console streams of every kind whose reader has stopped: a pipe (also one whose description
// another process made non-blocking, as some shells and log collectors do), a terminal, local
// and TCP sockets. Each gives the end the node writes to and the end a test reads from.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace tallyloom::test {

enum class StreamType { kPipe, kNonBlockingPipe, kTerminal, kLocalSocket, kTcpSocket };

inline const char* Name(StreamType type) {
  switch (type) {
    case StreamType::kPipe:
      return "Pipe";
    case StreamType::kNonBlockingPipe:
      return "NonBlockingPipe";
    case StreamType::kTerminal:
      return "Terminal";
    case StreamType::kLocalSocket:
      return "LocalSocket";
    case StreamType::kTcpSocket:
      return "TcpSocket";
  }
  return "?";
}

inline const std::vector<StreamType>& AllStreamTypes() {
  static const std::vector<StreamType> all = {StreamType::kPipe, StreamType::kNonBlockingPipe,
                                              StreamType::kTerminal, StreamType::kLocalSocket,
                                              StreamType::kTcpSocket};
  return all;
}

class StalledStream {
 public:
  explicit StalledStream(StreamType type) {
    switch (type) {
      case StreamType::kPipe:
      case StreamType::kNonBlockingPipe: {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        if (type == StreamType::kNonBlockingPipe) ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
        read_fd_ = fds[0];
        write_fd_ = fds[1];
        break;
      }
      case StreamType::kTerminal: {
        // A terminal whose reader has stopped: the master side is never read. Raw, so that the
        // bytes read back are the bytes written.
        read_fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (read_fd_ < 0 || ::grantpt(read_fd_) != 0 || ::unlockpt(read_fd_) != 0) return;
        write_fd_ = ::open(::ptsname(read_fd_), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios mode{};
        if (write_fd_ < 0 || ::tcgetattr(write_fd_, &mode) != 0) return;
        ::cfmakeraw(&mode);
        ::tcsetattr(write_fd_, TCSANOW, &mode);
        break;
      }
      case StreamType::kLocalSocket: {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
        read_fd_ = fds[0];
        write_fd_ = fds[1];
        const int small = 4096;
        ::setsockopt(write_fd_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        break;
      }
      case StreamType::kTcpSocket:
        OpenTcpPair();
        break;
    }
  }
  ~StalledStream() {
    CloseWriteEnd();
    if (read_fd_ >= 0) ::close(read_fd_);
  }
  StalledStream(const StalledStream&) = delete;
  StalledStream& operator=(const StalledStream&) = delete;

  bool ok() const { return read_fd_ >= 0 && write_fd_ >= 0; }
  int write_fd() const { return write_fd_; }
  int read_fd() const { return read_fd_; }

  // Writes until not one more byte fits; returns what it wrote.
  std::string Fill() {
    const int flags = ::fcntl(write_fd_, F_GETFL);
    ::fcntl(write_fd_, F_SETFL, flags | O_NONBLOCK);
    std::string filled;
    const std::string filler(512, 'f');
    // A socket takes more after a pause, as its bytes move on to the peer's buffer: fill
    // until a pause makes no more room.
    for (int round = 0; round < 100; ++round) {
      const std::size_t before = filled.size();
      while (::write(write_fd_, filler.data(), filler.size()) > 0) filled += filler;
      while (::write(write_fd_, "f", 1) > 0) filled += 'f';
      if (round > 0 && filled.size() == before) break;
      ::poll(nullptr, 0, 50);
    }
    ::fcntl(write_fd_, F_SETFL, flags);
    return filled;
  }

  void CloseWriteEnd() {
    if (write_fd_ >= 0) ::close(write_fd_);
    write_fd_ = -1;
  }

  // Reads until `bytes` bytes have come or the stream ends.
  std::string Read(std::size_t bytes) {
    std::string all;
    char chunk[65536];
    while (all.size() < bytes) {
      const ssize_t n = ::read(read_fd_, chunk, sizeof chunk);
      if (n <= 0) break;
      all.append(chunk, static_cast<std::size_t>(n));
    }
    return all;
  }

 private:
  void OpenTcpPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const int small = 4096;
    if (listener >= 0) ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (listener >= 0) ::close(listener);
      return;
    }
    write_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(write_fd_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    if (::connect(write_fd_, reinterpret_cast<sockaddr*>(&address), length) == 0) {
      read_fd_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    ::close(listener);
  }

  int read_fd_ = -1;
  int write_fd_ = -1;
};

}  // namespace tallyloom::test
