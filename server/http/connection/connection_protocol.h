// ConnectionProtocol: what one connection does, from the bytes its peer sends to the answers it
// gets back, as one object that does no I/O of its own. A core hands it what happened (bytes
// came, a send finished, the peer ended, the console has room, a linger ran out) and it says what
// to do next; each core only carries that out with its own sockets and waits. So the order of a
// connection's work is written here once, for both cores:
//
//   receive and feed the reader -> (100 Continue) -> a refusal: send it, linger, close
//   a request -> wait for the console's room for its line -> route -> failure report (may wait)
//     -> access-log line (written now, through the core's ring, or waited for) -> answer, piece
//     by piece -> give back what it no longer needs -> the next request, or linger and close
//
// Every input returns the next Action. While a core carries one out it gives no other input but
// bytes and the peer's end (a core that keeps a receive armed while it sends), which return
// kNone until the action is done. A failure of ours inside a step (nothing a peer does) is
// reported on the console and closes the connection: no exception leaves this object.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "server/http/connection/connection_memory.h"
#include "server/http/connection/peer_address.h"
#include "server/http/connection/request_state.h"
#include "server/http/connection/session_shared.h"

namespace tallyloom::server {

// What the connections of one io thread share; every call of their protocols gets it.
struct ConnectionContext {
  const SessionShared& shared;
  ConnectionMemory& memory;
  // The core can write an access-log line as a write of its own linked before the answer's
  // send (kSendAfterLine), where the console allows it for the line's stream.
  bool lines_before_sends = false;
};

struct Action {
  enum class Kind : unsigned char {
    kNone,     // go on with what is under way
    kReceive,  // have a receive armed: Received, or InputEnded
    kSend,     // send `bytes`: Sent with how many left, or SendFailed
    // Write `line` to descriptor `line_fd`, then send `bytes`, the send starting only once the
    // write has taken the whole line: Sent (the line left whole), LineNotWritten, or SendFailed.
    kSendAfterLine,
    // Call WhenConsoleReady with a wake-up; once it has run, ConsoleReady.
    kWaitForConsole,
    // Shut our sending side down, arm the linger timer (kLingerTime) and receive: Received,
    // InputEnded or LingerTimeUp, until kClose. A core that can't shut down closes at once.
    kLinger,
    kClose,  // the connection is done: close it once its operations have ended
  };
  constexpr Action(Kind what = Kind::kNone, std::string_view send = {},
                   std::string_view line_first = {}, int line_to = -1)
      : kind(what), bytes(send), line(line_first), line_fd(line_to) {}
  Kind kind;
  std::string_view bytes;  // kSend, kSendAfterLine: valid until the next input
  std::string_view line;   // kSendAfterLine
  int line_fd;             // kSendAfterLine
};

class ConnectionProtocol {
 public:
  // peer: whom the access log names (as AppendPeerAddressText writes it).
  explicit ConnectionProtocol(const PeerAddress& peer) : peer_(peer) {}
  ~ConnectionProtocol();  // gives back what it holds: request state, console room, a ring line
  ConnectionProtocol(const ConnectionProtocol&) = delete;
  ConnectionProtocol& operator=(const ConnectionProtocol&) = delete;

  // A new connection: kReceive.
  Action Start() const { return {Action::Kind::kReceive}; }

  // Bytes from the peer, copied in.
  Action Received(const ConnectionContext& context, std::string_view bytes);
  // Or read straight into ReceiveSpace, then ReceivedInPlace with how many came. The space
  // holds a request state, so a core that keeps idle connections light reads their first bytes
  // elsewhere and passes them to Received.
  std::span<char> ReceiveSpace(const ConnectionContext& context);
  Action ReceivedInPlace(const ConnectionContext& context, std::size_t count);
  // The peer closed its side, or the connection failed: nothing more will come.
  Action InputEnded(const ConnectionContext& context);
  // count: how many of the bytes left; a short send gets kSend of the rest.
  Action Sent(const ConnectionContext& context, std::size_t count);
  Action SendFailed(const ConnectionContext& context);
  // After kSendAfterLine, when the write did not take the whole line (result: the write's,
  // a byte count or -errno); the send was not made.
  Action LineNotWritten(const ConnectionContext& context, int result);
  // After kSendAfterLine, as soon as the send has started (the line left whole before it), even
  // when the send itself goes on; Sent or SendFailed say it too.
  void LineWritten();
  // After kWaitForConsole: `wake` is run once the console lets the connection go on, on any
  // thread, maybe at once; the core then calls ConsoleReady on its own. kNone, or kClose when the
  // wait can't be had (no memory).
  Action WhenConsoleReady(const ConnectionContext& context, std::function<void()> wake);
  Action ConsoleReady(const ConnectionContext& context);
  Action LingerTimeUp(const ConnectionContext& context);

  // Whether more bytes may be taken now: false while an answer is busy and a request's worth
  // waits already, so that a peer that never reads keeps its bytes in the kernel. A core that
  // keeps a receive armed cancels it then.
  bool WantsInput() const;
  // No request in hand: the connection holds no request state.
  bool Idle() const { return request_ == nullptr; }
  bool Closed() const { return state_ == State::kClosed; }
  // Gives the request state back while the connection waits between requests (a core that
  // waits in a way of its own calls it; kReceive between requests does it already).
  void GiveBackIdle(const ConnectionContext& context);

 private:
  enum class State : unsigned char {
    kReading,           // reading a request, or waiting for one
    kSendingContinue,   // the interim 100 Continue is on its way
    kWaitingForRoom,    // the request waits for the console's room for its line
    kWaitingForReport,  // the answer waits for the console to take its failure report
    kWaitingForLine,    // the answer waits for the console to take its line
    kSendingAnswer,
    kSendingRefusal,
    kLingering,  // our side shut down; dropping what the peer still sends
    kClosed,
  };

  // Runs step, and turns a failure of ours inside it into a report and kClose.
  template <typename Step>
  Action Guarded(const ConnectionContext& context, Step&& step);
  Action Append(const ConnectionContext& context, std::string_view bytes);
  Action Committed(const ConnectionContext& context, std::size_t count);
  void TakeRequestState(const ConnectionContext& context);
  void BeginRequest(const ConnectionContext& context);
  Action ReadOn(const ConnectionContext& context);
  Action Answer(const ConnectionContext& context);
  Action Route(const ConnectionContext& context);
  Action WriteLine(const ConnectionContext& context);
  Action OfferLine(const ConnectionContext& context);
  Action Wait(State waiting_in);
  Action Send(std::string_view bytes);
  Action SendAnswer();
  Action Refuse();
  Action AfterSend(const ConnectionContext& context);
  Action AfterAnswer(const ConnectionContext& context);
  Action Linger(const ConnectionContext& context);
  Action Close(const ConnectionContext& context);

  const PeerAddress peer_;
  std::unique_ptr<RequestState> request_;  // null while no byte of a request is in
  State state_ = State::kReading;
  bool input_ended_ = false;
};

}  // namespace tallyloom::server
