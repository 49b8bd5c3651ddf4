// Accepting on the io_uring core.
#include "server/http/uring/accept_loop.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

#include "server/console/service_lines.h"
#include "server/http/listener.h"
#include "support/time_format.h"

namespace tallyloom::server::uring {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Connections taken after each wake-up before the loop waits again, as in the Asio core.
constexpr int kAcceptBurst = 65;

// Deals connections out to the io threads in turn, one wake-up per thread for each burst.
class Dealer {
 public:
  explicit Dealer(std::vector<std::unique_ptr<IoLoop>>& io_loops)
      : io_loops_(io_loops), dealt_(io_loops.size()) {}
  void Deal(int fd, const sockaddr_in6& peer) {
    dealt_[next_].push_back(Letter{.kind = Letter::Kind::kConnection, .fd = fd, .peer = peer});
    next_ = (next_ + 1) % io_loops_.size();
  }
  void Hand() {
    for (std::size_t i = 0; i < io_loops_.size(); ++i) {
      io_loops_[i]->Hand(dealt_[i]);
      dealt_[i].clear();
    }
  }

 private:
  std::vector<std::unique_ptr<IoLoop>>& io_loops_;
  std::vector<std::vector<Letter>> dealt_;
  std::size_t next_ = 0;
};

}  // namespace

std::optional<Error> AcceptLoop::Run(const AcceptParts& parts) {
  boost::system::error_code ignored;
  parts.acceptor->non_blocking(true, ignored);
  const int listener = parts.acceptor->native_handle();
  const int stop_fd = stop_.fd();
  const std::stop_callback on_stop(parts.stop, [stop_fd] {
    const std::uint64_t one = 1;
    (void)!::write(stop_fd, &one, sizeof one);
  });
  Dealer dealer(*parts.io_loops);
  milliseconds delay(0);
  bool backing_off = false;
  steady_clock::time_point backing_off_until;

  for (;;) {
    int timeout = -1;
    if (backing_off) {
      const auto left = std::chrono::ceil<milliseconds>(backing_off_until - steady_clock::now());
      timeout = static_cast<int>(std::max<milliseconds::rep>(0, left.count()));
    }
    pollfd waits[2] = {{stop_fd, POLLIN, 0}, {backing_off ? -1 : listener, POLLIN, 0}};
    if (::poll(waits, 2, timeout) < 0 && errno != EINTR) {
      return Error{TextOfAcceptError(*parts.acceptor, {errno, boost::system::system_category()})};
    }
    if (waits[0].revents != 0) return std::nullopt;
    if (backing_off) {
      if (steady_clock::now() < backing_off_until) continue;
      backing_off = false;
    }
    for (int i = 0; i < kAcceptBurst; ++i) {
      sockaddr_in6 peer{};
      socklen_t length = sizeof peer;
      const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
      if (fd >= 0) {
        delay = milliseconds(0);
        ConfigureConnection(fd);
        dealer.Deal(fd, peer);
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      const boost::system::error_code ec(errno, boost::system::system_category());
      if (!IsTemporaryAcceptError(ec)) {
        dealer.Hand();
        return Error{TextOfAcceptError(*parts.acceptor, ec)};
      }
      delay = NextAcceptDelay(delay);
      std::string message =
          AcceptMessage(ToLocalTime(parts.clock->Now()), TextOfAcceptError(*parts.acceptor, ec),
                        std::chrono::nanoseconds(delay));
      // Not waited for: a stalled standard error must not stop accepting.
      (void)parts.console->ErrWithoutBlocking(message);
      backing_off = true;
      backing_off_until = steady_clock::now() + delay;
      break;
    }
    dealer.Hand();
  }
}

}  // namespace tallyloom::server::uring
