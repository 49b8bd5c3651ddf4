// Mailbox: letters to an io thread from other threads (new connections from the accepting
// thread, the console's go-aheads from its writer threads), with an eventfd that the thread's
// ring reads to learn that letters wait.
#pragma once

#include <netinet/in.h>

#include <mutex>
#include <vector>

#include "server/http/uring/wakeup_event.h"
#include "support/result.h"

namespace tallyloom::server::uring {

struct Connection;

struct Letter {
  enum class Kind { kConnection, kConsoleReady, kStop };
  Kind kind = Kind::kStop;
  int fd = -1;                       // kConnection: the accepted socket
  sockaddr_in6 peer{};               // and its peer's address, of either family
  Connection* connection = nullptr;  // kConsoleReady: the connection the console let go on
};

class Mailbox {
 public:
  Status<> Open() { return wakeup_.Open(); }
  // The eventfd, readable while letters wait.
  int fd() const { return wakeup_.fd(); }
  // From any thread; the eventfd is written only when the box was empty.
  void Post(const Letter& letter);
  void Post(const std::vector<Letter>& letters);
  // Moves every waiting letter into taken (cleared first).
  void TakeAll(std::vector<Letter>& taken);

 private:
  WakeupEvent wakeup_;
  std::mutex mutex_;
  std::vector<Letter> letters_;
};

}  // namespace tallyloom::server::uring
