// Accepting on the io_uring core.
#include "server/http/uring/accept_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "server/console/service_lines.h"
#include "server/http/connection/accepting.h"
#include "support/time_format.h"

namespace tallyloom::server::uring {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// poll(2)'s timeout until `until`, or for ever without one.
int TimeoutUntil(const std::optional<steady_clock::time_point>& until) {
  if (!until) return -1;
  // Rounded up, so that 0.4 ms left waits 1 ms; rounded down it would be 0, and poll would spin
  // until the deadline. A deadline already past gives 0, not a negative number, which would wait
  // for ever.
  const auto left = std::chrono::ceil<milliseconds>(*until - steady_clock::now());
  return static_cast<int>(std::max<milliseconds::rep>(0, left.count()));
}

}  // namespace

std::optional<Error> AcceptLoop::Run(const AcceptParts& parts) {
  parts_ = parts;
  // One batch for each io loop. AcceptBurst takes next_ modulo this size, so there must be at
  // least one loop.
  dealt_.assign(parts.io_loops->size(), {});
  // accept4 must not wait: poll does.
  const int flags = ::fcntl(parts_.listener, F_GETFL);
  if (flags >= 0) (void)::fcntl(parts_.listener, F_SETFL, flags | O_NONBLOCK);
  // Runs on the thread that requests the stop, or at once here if that has already happened; the
  // raised event ends the poll either way.
  const std::stop_callback on_stop(parts_.stop, [this] { stop_.Raise(); });
  for (;;) {
    Result<bool> ready = WaitForConnections();
    if (!ready.ok()) return ready.error();
    if (!*ready) return std::nullopt;  // stopped
    if (backing_off_until_) continue;  // still waiting after an error
    if (std::optional<Error> failure = AcceptBurst()) return failure;
  }
}

Result<bool> AcceptLoop::WaitForConnections() {
  const bool backing_off = backing_off_until_.has_value();
  // poll skips a negative descriptor, so connections queued during a back-off don't wake it early.
  pollfd waits[2] = {{stop_.fd(), POLLIN, 0}, {backing_off ? -1 : parts_.listener, POLLIN, 0}};
  if (::poll(waits, 2, TimeoutUntil(backing_off_until_)) < 0 && errno != EINTR) {
    return Error{TextOfAcceptError(parts_.listener, errno)};
  }
  // An interrupted poll gets here with no events and returns true as well; the non-blocking
  // accept4 then just finds nothing.
  if (waits[0].revents != 0) return false;
  if (backing_off && steady_clock::now() >= *backing_off_until_) backing_off_until_.reset();
  return true;
}

std::optional<Error> AcceptLoop::AcceptBurst() {
  std::optional<Error> failure;
  for (int i = 0; i < kAcceptBurst; ++i) {
    sockaddr_in6 peer{};
    socklen_t length = sizeof peer;
    const int fd =
        ::accept4(parts_.listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd >= 0) {
      delay_ = milliseconds(0);
      ConfigureConnection(fd);
      dealt_[next_].push_back(Letter{.kind = Letter::Kind::kConnection, .fd = fd, .peer = peer});
      // Kept between bursts: with 3 loops and next_ at 2, the connection goes to loop 2 and the
      // next one to loop 0.
      next_ = (next_ + 1) % dealt_.size();
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    if (!IsTemporaryAcceptError(errno)) {
      // Held until the end, so that connections accepted earlier in this burst are still handed
      // over.
      failure = Error{TextOfAcceptError(parts_.listener, errno)};
    } else {
      BackOff(errno);
    }
    break;
  }
  for (std::size_t i = 0; i < dealt_.size(); ++i) {
    (*parts_.io_loops)[i]->Hand(dealt_[i]);
    dealt_[i].clear();
  }
  return failure;
}

void AcceptLoop::BackOff(int error_number) {
  // Grown first, since both the message and the deadline use the new delay.
  delay_ = NextAcceptDelay(delay_);
  std::string message = AcceptMessage(ToLocalTime(parts_.clock->Now()),
                                      TextOfAcceptError(parts_.listener, error_number),
                                      std::chrono::nanoseconds(delay_));
  // Not waited for: a stalled standard error must not stop accepting.
  (void)parts_.console->ErrWithoutBlocking(message);
  backing_off_until_ = steady_clock::now() + delay_;
}

}  // namespace tallyloom::server::uring
