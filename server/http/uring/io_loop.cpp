// An io thread of the io_uring core: the loop's turn, the operations it submits, and what
// each completion means for its connection.
#include "server/http/uring/io_loop.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "server/http/connection/peer_address.h"

namespace tallyloom::server::uring {
namespace {

constexpr unsigned kEntries = 1024;

}  // namespace

IoLoop::~IoLoop() { Join(); }

Status<> IoLoop::Start() {
  std::promise<Status<>> set_up;
  std::future<Status<>> ready = set_up.get_future();
  thread_ = std::thread([this, &set_up] {
    Status<> status = SetUp();
    const bool ok = status.ok();
    set_up.set_value(std::move(status));
    if (ok) Run();
  });
  return ready.get();
}

void IoLoop::Join() {
  if (thread_.joinable()) thread_.join();
}

Status<> IoLoop::SetUp() {
  if (Status<> opened = ring_.Open(kEntries); !opened.ok()) return opened;
  if (Status<> registered = buffers_.Register(ring_.get()); !registered.ok()) return registered;
  if (Status<> enabled = ring_.Enable(kIoThreadRing); !enabled.ok()) return enabled;
  if (Status<> opened = mailbox_->Open(); !opened.ok()) return opened;
  lines_through_ring_ = ring_.SkipsSuccessfulCompletions();
  ReadMail();
  return Done{};
}

void IoLoop::Run() {
  while (!stopping_) {
    ring_.SubmitAndWait();
    ring_.ForEachCompletion([this](const io_uring_cqe& cqe) { Handle(cqe); });
    buffers_.Publish();
  }
  // First the kernel ends what is in flight, which may still read a connection's buffers.
  ring_.Close();
  for (Connection* connection : connections_) {
    if (connection->line_in_ring) EndRingLine(*connection, false);
    if (connection->fd >= 0) ::close(connection->fd);
    delete connection;
    (void)memory_.SessionClosed();
  }
  connections_.clear();
}

void IoLoop::Handle(const io_uring_cqe& cqe) {
  if (cqe.user_data == 0) return;  // a cancellation's own completion
  if (cqe.user_data == Tag(mailbox_.get(), kMailboxRead)) {
    HandleMailboxRead(cqe);
    return;
  }
  Connection& connection = *OwnerOf<Connection>(cqe.user_data);
  switch (KindOf(cqe.user_data)) {
    case Connection::kReceive:
      OnReceived(connection, cqe);
      break;
    case Connection::kSend:
      OnSent(connection, cqe.res);
      break;
    case Connection::kLingerTimer:
      OnLingerTimer(connection);
      break;
    case Connection::kLineWrite:
      OnLineNotWritten(connection, cqe.res);
      break;
    case Connection::kResetWatch:
      OnResetSeen(connection);
      break;
    default:
      break;
  }
  ForgetIfUnreferenced(connection);
}

void IoLoop::ReadMail() {
  io_uring_sqe* sqe = ring_.Next();
  io_uring_prep_read(sqe, mailbox_->fd(), &mailbox_count_, sizeof mailbox_count_, 0);
  io_uring_sqe_set_data64(sqe, Tag(mailbox_.get(), kMailboxRead));
}

void IoLoop::HandleMailboxRead(const io_uring_cqe& /*cqe*/) {
  mailbox_->TakeAll(letters_);
  for (const Letter& letter : letters_) {
    switch (letter.kind) {
      case Letter::Kind::kConnection:
        Open(letter);
        break;
      case Letter::Kind::kConsoleReady:
        letter.connection->waiting_for_console = false;
        Guarded(*letter.connection, [this](Connection& c) { OnConsoleReady(c); });
        ForgetIfUnreferenced(*letter.connection);
        break;
      case Letter::Kind::kStop:
        stopping_ = true;
        break;
    }
  }
  if (!stopping_) ReadMail();
}

void IoLoop::Open(const Letter& letter) {
  const int fd = letter.fd;
  std::string peer;
  try {
    peer = PeerAddressText(reinterpret_cast<const sockaddr*>(&letter.peer), sizeof letter.peer);
    connections_.push_back(nullptr);
    auto* connection = new Connection(fd, std::move(peer));
    connection->index = connections_.size() - 1;
    connections_.back() = connection;
    memory_.SessionOpened();
    Receive(*connection);
    WatchForReset(*connection);
  } catch (const std::exception&) {
    // No memory for the connection: it ends before it began.
    if (!connections_.empty() && connections_.back() == nullptr) connections_.pop_back();
    ::close(fd);
  }
}

// A multishot receive while the peer is sound: it can miss a reset that comes while it still has
// bytes to read, and then never end, so that its connection's descriptor would never be closed.
// A poll for the socket's error or hang-up sees that reset; from then on the connection receives
// one read at a time, which sees it too (WatchForReset).
void IoLoop::Receive(Connection& connection) {
  if (connection.receiving) return;  // armed already; one being cancelled is armed again after
  io_uring_sqe* sqe = ring_.Next();
  if (connection.reset_seen) {
    io_uring_prep_recv(sqe, connection.fd, nullptr, ProvidedBuffers::kSize, 0);
  } else {
    io_uring_prep_recv_multishot(sqe, connection.fd, nullptr, 0, 0);
  }
  sqe->flags |= IOSQE_BUFFER_SELECT;
  sqe->buf_group = ProvidedBuffers::kGroup;
  io_uring_sqe_set_data64(sqe, Tag(&connection, Connection::kReceive));
  connection.receiving = true;
  connection.cancelling = false;
}

void IoLoop::CancelReceive(Connection& connection) {
  if (!connection.receiving || connection.cancelling) return;
  io_uring_sqe* sqe = ring_.Next();
  io_uring_prep_cancel64(sqe, Tag(&connection, Connection::kReceive), 0);
  io_uring_sqe_set_data64(sqe, 0);
  connection.cancelling = true;
}

void IoLoop::WatchForReset(Connection& connection) {
  io_uring_sqe* sqe = ring_.Next();
  io_uring_prep_poll_add(sqe, connection.fd, POLLERR | POLLHUP);
  io_uring_sqe_set_data64(sqe, Tag(&connection, Connection::kResetWatch));
  connection.watching = true;
}

// The peer reset (or both sides are shut): a multishot receive still armed may never end, so it
// is cancelled, and the bytes that are left are read one receive at a time.
void IoLoop::OnResetSeen(Connection& connection) {
  connection.watching = false;
  connection.reset_seen = true;
  CancelReceive(connection);
}

void IoLoop::Send(Connection& connection, std::string_view bytes) {
  connection.outgoing = bytes;
  connection.sent = 0;
  io_uring_sqe* sqe = ring_.Next();
  // MSG_NOSIGNAL: a peer's reset must not raise SIGPIPE, which stays fatal for the console.
  io_uring_prep_send(sqe, connection.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  io_uring_sqe_set_data64(sqe, Tag(&connection, Connection::kSend));
  connection.sending = true;
}

// The line's write and the answer's send go in one submission, the send linked after the write
// so that the answer leaves after its line, as on the Asio core. Only a write that does not take
// the whole line completes, and then the send is neither made nor completed (OnLineNotWritten);
// otherwise the send's completion tells of both.
void IoLoop::SubmitLine(Connection& connection, int fd) {
  const std::string& line = connection.request->response.console_line;
  ring_.KeepTogether(2);
  io_uring_sqe* sqe = ring_.Next();
  io_uring_prep_write(sqe, fd, line.data(), static_cast<unsigned>(line.size()), -1);
  sqe->flags |= IOSQE_IO_LINK | IOSQE_CQE_SKIP_SUCCESS;
  io_uring_sqe_set_data64(sqe, Tag(&connection, Connection::kLineWrite));
  connection.line_in_ring = true;
  SendAnswer(connection);
}

void IoLoop::StartLingerTimer(Connection& connection) {
  using std::chrono::duration_cast;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // Read when the timeout is submitted; one for every connection keeps it out of each.
  static const __kernel_timespec linger{
      duration_cast<seconds>(kLingerTime).count(),
      duration_cast<nanoseconds>(kLingerTime % seconds(1)).count()};
  io_uring_sqe* sqe = ring_.Next();
  io_uring_prep_timeout(sqe, const_cast<__kernel_timespec*>(&linger), 0, 0);
  io_uring_sqe_set_data64(sqe, Tag(&connection, Connection::kLingerTimer));
  connection.timing = true;
}

void IoLoop::OnReceived(Connection& connection, const io_uring_cqe& cqe) {
  const bool more = (cqe.flags & IORING_CQE_F_MORE) != 0;
  if (cqe.res > 0 && (cqe.flags & IORING_CQE_F_BUFFER) != 0) {
    const unsigned id = cqe.flags >> IORING_CQE_BUFFER_SHIFT;
    const std::string_view bytes = buffers_.Bytes(id, static_cast<std::size_t>(cqe.res));
    Guarded(connection, [this, bytes](Connection& c) {
      if (c.step == Connection::Step::kClosed) return;
      if (c.step == Connection::Step::kLingering) {
        c.discarded += bytes.size();
        if (c.discarded >= kLingerBytes) Close(c);
        return;
      }
      if (c.request == nullptr) TakeRequestState(c);
      boost::beast::flat_buffer& input = c.request->input;
      std::memcpy(input.prepare(bytes.size()).data(), bytes.data(), bytes.size());
      input.commit(bytes.size());
      if (c.step == Connection::Step::kReading) {
        Advance(c);
      } else if (input.size() >= kMinRead) {
        // Busy with an answer: what the peer sends meanwhile waits in the kernel, as it does
        // while the Asio core's session writes, rather than in our memory.
        CancelReceive(c);
      }
    });
    buffers_.GiveBack(id);
  }
  if (more) return;
  connection.receiving = false;
  connection.cancelling = false;
  // Buffers ran short or the receive was cancelled: the peer has not ended; otherwise it has.
  if (cqe.res == 0 || (cqe.res < 0 && cqe.res != -ENOBUFS && cqe.res != -ECANCELED)) {
    connection.input_ended = true;
  }
  switch (connection.step) {
    case Connection::Step::kReading:
      Guarded(connection, [this](Connection& c) { Advance(c); });
      break;
    case Connection::Step::kLingering:
      if (connection.input_ended) {
        Close(connection);
      } else {
        Receive(connection);
      }
      break;
    default:
      break;  // armed again when the answer is out
  }
}

void IoLoop::OnSent(Connection& connection, int result) {
  connection.sending = false;
  if (connection.line_in_ring) EndRingLine(connection, false);  // the line left before
  if (connection.step == Connection::Step::kClosed) return;
  if (result < 0) {
    Close(connection);  // the peer went away
    return;
  }
  connection.sent += static_cast<std::size_t>(result);
  if (connection.sent < connection.outgoing.size()) {
    Send(connection, connection.outgoing.substr(connection.sent));
    return;
  }
  Guarded(connection, [this](Connection& c) { AfterSend(c); });
}

void IoLoop::OnLineNotWritten(Connection& connection, int result) {
  connection.sending = false;  // the linked send was not made
  const std::size_t size = connection.request->response.console_line.size();
  EndRingLine(connection, result > 0 && static_cast<std::size_t>(result) < size);
  if (connection.step == Connection::Step::kClosed) return;
  if (result == -EAGAIN || result == -EINTR) {
    // Some kernels end a ring write to a stream that another process made non-blocking with
    // EAGAIN instead of waiting for room; or the write was interrupted. The line takes the
    // console's own way, and waits there if it must.
    Guarded(connection, [this](Connection& c) { OfferLine(c); });
    return;
  }
  // Failed or cut short: dropped as every failed console write, and the answer still goes.
  SendAnswer(connection);
}

void IoLoop::EndRingLine(Connection& connection, bool cut) {
  connection.line_in_ring = false;
  shared_.console->OutRingWriteEnded(connection.request->response.console_line.size(), cut);
  if (connection.step == Connection::Step::kClosed && connection.fd >= 0) {
    ::close(connection.fd);  // held open for the linked send (see Close)
    connection.fd = -1;
  }
}

void IoLoop::OnLingerTimer(Connection& connection) {
  connection.timing = false;
  if (connection.step != Connection::Step::kClosed) Close(connection);
}

void IoLoop::Close(Connection& connection) {
  connection.step = Connection::Step::kClosed;
  CancelReceive(connection);
  if (connection.watching) {
    io_uring_sqe* sqe = ring_.Next();
    io_uring_prep_poll_remove(sqe, Tag(&connection, Connection::kResetWatch));
    io_uring_sqe_set_data64(sqe, 0);
  }
  if (connection.timing) {
    io_uring_sqe* sqe = ring_.Next();
    io_uring_prep_timeout_remove(sqe, Tag(&connection, Connection::kLingerTimer), 0);
    io_uring_sqe_set_data64(sqe, 0);
  }
  if (connection.line_in_ring) {
    // A send linked after the line's write names the descriptor only when it starts, and would
    // then find whatever socket took its number: the peer sees it shut now, closed then.
    if (connection.fd >= 0) ::shutdown(connection.fd, SHUT_RDWR);
    return;
  }
  // Operations still in flight hold the socket until they end; the peer sees it closed then.
  if (connection.fd >= 0) ::close(connection.fd);
  connection.fd = -1;
}

void IoLoop::ForgetIfUnreferenced(Connection& connection) {
  if (connection.step != Connection::Step::kClosed || !connection.Unreferenced()) return;
  Connection* last = connections_.back();
  last->index = connection.index;
  connections_[connection.index] = last;
  connections_.pop_back();
  delete &connection;
  if (memory_.SessionClosed()) memory_.ReleaseFreedMemory();
}

template <typename Step>
void IoLoop::Guarded(Connection& connection, Step&& step) {
  try {
    step(connection);
  } catch (...) {
    ReportSessionFailure(shared_, std::current_exception());
    if (connection.step != Connection::Step::kClosed) Close(connection);
  }
}

}  // namespace tallyloom::server::uring
