// IoLoop: one io thread of the io_uring core: its ring, the connections dealt to it, and the
// kernel's operations that carry out what each connection's protocol says.
#pragma once

#include <liburing.h>

#include <cstddef>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "server/http/connection/connection_memory.h"
#include "server/http/connection/connection_protocol.h"
#include "server/http/connection/session_shared.h"
#include "server/http/uring/connection.h"
#include "server/http/uring/connection_list.h"
#include "server/http/uring/mailbox.h"
#include "server/http/uring/provided_buffers.h"
#include "server/http/uring/ring.h"
#include "support/result.h"

namespace tallyloom::server::uring {

// Everything an io thread's ring does, and so all that it may do (Ring::Enable): receive, send,
// write console lines, read its mailbox, time a linger, poll for a reset, and cancel these.
inline constexpr io_uring_op kIoThreadOperations[] = {
    IORING_OP_RECV,     IORING_OP_SEND,        IORING_OP_WRITE,
    IORING_OP_READ,     IORING_OP_TIMEOUT,     IORING_OP_TIMEOUT_REMOVE,
    IORING_OP_POLL_ADD, IORING_OP_POLL_REMOVE, IORING_OP_ASYNC_CANCEL,
};
inline constexpr RingRestrictions kIoThreadRing{
    kIoThreadOperations, IOSQE_IO_LINK | IOSQE_CQE_SKIP_SUCCESS | IOSQE_BUFFER_SELECT};

class IoLoop {
 public:
  explicit IoLoop(const SessionShared& shared) : shared_(shared) {}
  ~IoLoop();
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  // Starts the thread and sets its ring up there (a ring belongs to the thread that submits to
  // it); returns once that is done, with the error if it failed.
  Status<> Start();
  // Hands accepted sockets to this thread; from any thread.
  void Hand(const std::vector<Letter>& connections) { mailbox_->Post(connections); }
  // Ends the thread's loop soon; open connections are closed when it ends. Then Join.
  void Stop() { mailbox_->Post(Letter{Letter::Kind::kStop}); }
  void Join();

 private:
  static constexpr unsigned kMailboxRead = 1;  // kind of the mailbox's completions

  // The thread's turn.
  Status<> SetUp();
  void Run();
  void Handle(const io_uring_cqe& cqe);
  void HandleConnection(Connection& connection, unsigned kind, const io_uring_cqe& cqe);
  void ReadMail();
  void HandleMailboxRead();
  void Open(const Letter& letter);
  void ForgetIfUnreferenced(Connection& connection);

  // Carrying out what a connection's protocol says.
  void CarryOut(Connection& connection, const Action& action);
  void WaitForConsole(Connection& connection);
  void Linger(Connection& connection);
  void Close(Connection& connection);

  // The kernel's operations, and their completions.
  void Receive(Connection& connection);
  void CancelReceive(Connection& connection);
  void WatchForReset(Connection& connection);
  void Send(Connection& connection, std::string_view bytes);
  void SendAfterLine(Connection& connection, const Action& action);
  void StartLingerTimer(Connection& connection);
  void Cancel(std::uint64_t tag, bool timer);
  void OnReceived(Connection& connection, const io_uring_cqe& cqe);
  void OnResetSeen(Connection& connection);
  void OnSent(Connection& connection, int result);
  void OnLineNotWritten(Connection& connection, int result);
  void OnLingerTimer(Connection& connection);

  const SessionShared shared_;
  ConnectionMemory memory_;
  // What the connections' protocols share (lines before sends set once the ring is up).
  ConnectionContext context_{shared_, memory_};
  ProvidedBuffers buffers_;  // before the ring: unmapped after the ring has let them go
  Ring ring_;
  // Shared with console lines that will post to it, which may be written after the thread ends.
  std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
  std::uint64_t mailbox_count_ = 0;  // where the mailbox's eventfd read lands
  std::vector<Letter> letters_;
  ConnectionList connections_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tallyloom::server::uring
