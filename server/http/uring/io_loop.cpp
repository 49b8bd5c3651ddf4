// An io thread of the io_uring core: the loop's turn, what it does for each action of a
// connection's protocol, and what each completion tells the protocol.
#include "server/http/uring/io_loop.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include "server/http/connection/peer_address.h"

namespace tallyloom::server::uring {
namespace {

constexpr unsigned kEntries = 1024;

using Kind = Action::Kind;

}  // namespace

// The thread's turn ------------------------------------------------------------------------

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
  context_.lines_before_sends = ring_.SkipsSuccessfulCompletions();
  ReadMail();
  return Done{};
}

void IoLoop::Run() {
  while (!stopping_) {
    ring_.SubmitAndWait();
    ring_.ForEachCompletion([this](const io_uring_cqe& cqe) { Handle(cqe); });
    buffers_.Publish();
  }
  // First the kernel ends what is in flight, which may still read a connection's buffers; then
  // each connection goes, its protocol giving back what it held of the console.
  ring_.Close();
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    if (connections_[i].fd >= 0) ::close(connections_[i].fd);
    (void)memory_.SessionClosed();
  }
  connections_.Clear();
}

void IoLoop::Handle(const io_uring_cqe& cqe) {
  if (cqe.user_data == 0) return;  // a cancellation's own completion
  if (cqe.user_data == Tag(mailbox_.get(), kMailboxRead)) {
    HandleMailboxRead();
    return;
  }
  Connection& connection = *OwnerOf<Connection>(cqe.user_data);
  HandleConnection(connection, KindOf(cqe.user_data), cqe);
  ForgetIfUnreferenced(connection);
}

void IoLoop::HandleConnection(Connection& connection, unsigned kind, const io_uring_cqe& cqe) {
  switch (kind) {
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
}

void IoLoop::ReadMail() {
  io_uring_sqe* sqe = ring_.Next();
  io_uring_prep_read(sqe, mailbox_->fd(), &mailbox_count_, sizeof mailbox_count_, 0);
  io_uring_sqe_set_data64(sqe, Tag(mailbox_.get(), kMailboxRead));
}

void IoLoop::HandleMailboxRead() {
  mailbox_->TakeAll(letters_);
  for (const Letter& letter : letters_) {
    switch (letter.kind) {
      case Letter::Kind::kConnection:
        Open(letter);
        break;
      case Letter::Kind::kConsoleReady: {
        Connection& connection = *letter.connection;
        connection.waiting_for_console = false;
        if (!connection.closed) CarryOut(connection, connection.protocol.ConsoleReady(context_));
        ForgetIfUnreferenced(connection);
        break;
      }
      case Letter::Kind::kStop:
        stopping_ = true;
        break;
    }
  }
  if (!stopping_) ReadMail();
}

void IoLoop::Open(const Letter& letter) {
  try {
    const PeerAddress peer =
        PeerAddressOf(reinterpret_cast<const sockaddr*>(&letter.peer), sizeof letter.peer);
    Connection& connection = connections_.Add(letter.fd, peer);
    memory_.SessionOpened();
    CarryOut(connection, connection.protocol.Start());
    WatchForReset(connection);
  } catch (const std::exception&) {
    ::close(letter.fd);  // no memory for the connection: it ends before it began
  }
}

// A closed connection's descriptor is closed once no operation names it, queued or in flight: a
// number closed earlier could be taken by a connection accepted meanwhile, and an operation of
// this one would then reach that. The connection goes once no operation refers to it at all.
void IoLoop::ForgetIfUnreferenced(Connection& connection) {
  if (!connection.closed) return;
  if (connection.fd >= 0 && !connection.DescriptorNamed()) {
    ::close(connection.fd);
    connection.fd = -1;
  }
  if (!connection.Unreferenced()) return;
  connections_.Remove(connection);
  if (memory_.SessionClosed()) memory_.ReleaseFreedMemory();
}

// Carrying out the protocol's actions ------------------------------------------------------

void IoLoop::CarryOut(Connection& connection, const Action& action) {
  switch (action.kind) {
    case Kind::kNone:
      break;
    case Kind::kReceive:
      Receive(connection);
      break;
    case Kind::kSend:
      Send(connection, action.bytes);
      break;
    case Kind::kSendAfterLine:
      SendAfterLine(connection, action);
      break;
    case Kind::kWaitForConsole:
      WaitForConsole(connection);
      break;
    case Kind::kLinger:
      Linger(connection);
      break;
    case Kind::kClose:
      Close(connection);
      break;
  }
}

// The console calls back from its own threads (or at once, from this one): the connection goes
// on when the letter comes.
void IoLoop::WaitForConsole(Connection& connection) {
  Action next{Kind::kClose};
  try {
    auto wake = [mailbox = mailbox_, waiting = &connection] {
      mailbox->Post(Letter{.kind = Letter::Kind::kConsoleReady, .connection = waiting});
    };
    next = connection.protocol.WhenConsoleReady(context_, std::move(wake));
  } catch (const std::exception&) {
    // No memory for the wake-up: nothing would ever wake the connection.
  }
  if (next.kind == Kind::kNone) {
    connection.waiting_for_console = true;
    return;
  }
  CarryOut(connection, next);
}

void IoLoop::Linger(Connection& connection) {
  if (::shutdown(connection.fd, SHUT_WR) != 0) {
    Close(connection);
    return;
  }
  StartLingerTimer(connection);
  Receive(connection);
}

void IoLoop::Close(Connection& connection) {
  if (connection.closed) return;
  connection.closed = true;
  CancelReceive(connection);
  if (connection.watching) Cancel(Tag(&connection, Connection::kResetWatch), false);
  if (connection.timing) Cancel(Tag(&connection, Connection::kLingerTimer), true);
  // The descriptor is closed once no operation names it (ForgetIfUnreferenced); a send linked
  // after a line's write may wait for a full pipe that long, so the peer sees the end now.
  if (connection.line_in_ring) ::shutdown(connection.fd, SHUT_RDWR);
}

// The kernel's operations ------------------------------------------------------------------

// A multishot receive while the peer is sound: it can miss a reset that comes while it still has
// bytes to read, and then never end, so that its connection's descriptor would never be closed.
// A poll for the socket's error or hang-up sees that reset; from then on the connection receives
// one read at a time, which sees it too (OnResetSeen).
void IoLoop::Receive(Connection& connection) {
  if (connection.receiving || connection.closed) return;  // one being cancelled is armed after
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
  Cancel(Tag(&connection, Connection::kReceive), false);
  connection.cancelling = true;
}

void IoLoop::WatchForReset(Connection& connection) {
  if (connection.closed) return;
  io_uring_sqe* sqe = ring_.Next();
  io_uring_prep_poll_add(sqe, connection.fd, POLLERR | POLLHUP);
  io_uring_sqe_set_data64(sqe, Tag(&connection, Connection::kResetWatch));
  connection.watching = true;
}

void IoLoop::Send(Connection& connection, std::string_view bytes) {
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
void IoLoop::SendAfterLine(Connection& connection, const Action& action) {
  ring_.KeepTogether(2);
  io_uring_sqe* sqe = ring_.Next();
  io_uring_prep_write(sqe, action.line_fd, action.line.data(),
                      static_cast<unsigned>(action.line.size()), -1);
  sqe->flags |= IOSQE_IO_LINK | IOSQE_CQE_SKIP_SUCCESS;
  io_uring_sqe_set_data64(sqe, Tag(&connection, Connection::kLineWrite));
  connection.line_in_ring = true;
  Send(connection, action.bytes);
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

void IoLoop::Cancel(std::uint64_t tag, bool timer) {
  io_uring_sqe* sqe = ring_.Next();
  if (timer) {
    io_uring_prep_timeout_remove(sqe, tag, 0);
  } else {
    io_uring_prep_cancel64(sqe, tag, 0);
  }
  io_uring_sqe_set_data64(sqe, 0);
}

// Completions ------------------------------------------------------------------------------

void IoLoop::OnReceived(Connection& connection, const io_uring_cqe& cqe) {
  if (cqe.res > 0 && (cqe.flags & IORING_CQE_F_BUFFER) != 0) {
    const unsigned id = cqe.flags >> IORING_CQE_BUFFER_SHIFT;
    if (!connection.closed) {
      const std::string_view bytes = buffers_.Bytes(id, static_cast<std::size_t>(cqe.res));
      CarryOut(connection, connection.protocol.Received(context_, bytes));
      // Busy with an answer, with a request's worth waiting: what the peer sends meanwhile
      // waits in the kernel, as it does while the Asio core's session writes, not in our memory.
      if (!connection.protocol.WantsInput()) CancelReceive(connection);
    }
    buffers_.GiveBack(id);
  }
  if ((cqe.flags & IORING_CQE_F_MORE) != 0) return;
  connection.receiving = false;
  connection.cancelling = false;
  if (connection.closed) return;
  // Buffers ran short or the receive was cancelled: the peer has not ended; otherwise it has.
  if (cqe.res == 0 || (cqe.res < 0 && cqe.res != -ENOBUFS && cqe.res != -ECANCELED)) {
    CarryOut(connection, connection.protocol.InputEnded(context_));
  } else if (connection.protocol.WantsInput()) {
    Receive(connection);
  }
}

// The peer reset (or both sides are shut): a multishot receive still armed may never end, so it
// is cancelled, and the bytes that are left are read one receive at a time.
void IoLoop::OnResetSeen(Connection& connection) {
  connection.watching = false;
  connection.reset_seen = true;
  CancelReceive(connection);
}

void IoLoop::OnSent(Connection& connection, int result) {
  connection.sending = false;
  if (connection.line_in_ring) {
    connection.line_in_ring = false;  // the line left whole, before the send began
    connection.protocol.LineWritten();
  }
  if (connection.closed) return;
  if (result < 0) {
    CarryOut(connection, connection.protocol.SendFailed(context_));
    return;
  }
  CarryOut(connection, connection.protocol.Sent(context_, static_cast<std::size_t>(result)));
}

void IoLoop::OnLineNotWritten(Connection& connection, int result) {
  connection.sending = false;  // the linked send was not made
  connection.line_in_ring = false;
  const Action next = connection.protocol.LineNotWritten(context_, result);
  if (!connection.closed) CarryOut(connection, next);
}

void IoLoop::OnLingerTimer(Connection& connection) {
  connection.timing = false;
  if (!connection.closed) CarryOut(connection, connection.protocol.LingerTimeUp(context_));
}

}  // namespace tallyloom::server::uring
