// A connection's steps, in the order the header's picture gives them.
#include "server/http/connection/connection_protocol.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "server/console/access_log.h"
#include "server/http/response.h"

namespace tallyloom::server {
namespace {

using Kind = Action::Kind;

std::string_view Pending(const boost::beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  return {static_cast<const char*>(data.data()), data.size()};
}

}  // namespace

ConnectionProtocol::~ConnectionProtocol() = default;

Action ConnectionProtocol::Send(std::string_view bytes) {
  request_->sending = bytes;
  return {Kind::kSend, bytes};
}

template <typename Step>
Action ConnectionProtocol::Guarded(const ConnectionContext& context, Step&& step) {
  if (state_ == State::kClosed) return {Kind::kClose};
  try {
    return step();
  } catch (...) {
    ReportSessionFailure(context.shared, std::current_exception());
    return Close(context);
  }
}

// Bytes and the peer's end ------------------------------------------------------------------

Action ConnectionProtocol::Received(const ConnectionContext& context, std::string_view bytes) {
  return Guarded(context, [&] { return Append(context, bytes); });
}

std::span<char> ConnectionProtocol::ReceiveSpace(const ConnectionContext& context) {
  if (request_ == nullptr) TakeRequestState(context);
  boost::beast::flat_buffer& input = request_->input;
  if (state_ == State::kLingering) {
    const auto dropped = input.prepare(kMinRead);  // never committed
    return {static_cast<char*>(dropped.data()), dropped.size()};
  }
  const std::size_t limit = std::max(request_->reader.BufferLimit(), input.size() + 1);
  const std::size_t want =
      std::min(limit - input.size(), std::max(kMinRead, input.capacity() - input.size()));
  const auto space = input.prepare(want);
  return {static_cast<char*>(space.data()), space.size()};
}

Action ConnectionProtocol::ReceivedInPlace(const ConnectionContext& context, std::size_t count) {
  return Guarded(context, [&] { return Committed(context, count); });
}

Action ConnectionProtocol::Append(const ConnectionContext& context, std::string_view bytes) {
  if (state_ == State::kLingering) return Committed(context, bytes.size());
  if (request_ == nullptr) TakeRequestState(context);
  boost::beast::flat_buffer& input = request_->input;
  std::memcpy(input.prepare(bytes.size()).data(), bytes.data(), bytes.size());
  return Committed(context, bytes.size());
}

Action ConnectionProtocol::Committed(const ConnectionContext& context, std::size_t count) {
  if (state_ == State::kLingering) {
    // Dropped, never committed: a peer that goes on sending can't hold the connection long.
    request_->discarded += count;
    return request_->discarded >= kLingerBytes ? Close(context) : Action{Kind::kReceive};
  }
  request_->input.commit(count);
  if (state_ == State::kReading) return ReadOn(context);
  return {Kind::kNone};  // busy with an answer: read once it is out
}

Action ConnectionProtocol::InputEnded(const ConnectionContext& context) {
  input_ended_ = true;
  if (state_ == State::kLingering) return Close(context);
  if (state_ == State::kReading) return Guarded(context, [&] { return ReadOn(context); });
  return {Kind::kNone};  // what came before it is still answered
}

bool ConnectionProtocol::WantsInput() const {
  if (state_ == State::kReading || state_ == State::kLingering) return true;
  return request_ == nullptr || request_->input.size() < kMinRead;
}

void ConnectionProtocol::TakeRequestState(const ConnectionContext& context) {
  request_ = context.memory.Take();
  BeginRequest(context);
}

void ConnectionProtocol::BeginRequest(const ConnectionContext& context) {
  request_->reader.Begin(context.shared.router->ReportsShowRequestHeads()
                             ? RequestReader::KeptHead::kWhole
                             : RequestReader::KeptHead::kRequestLine);
  request_->head_read = false;
  request_->large = false;
  request_->discarded = 0;
}

void ConnectionProtocol::GiveBackIdle(const ConnectionContext& context) {
  if (request_ != nullptr && request_->Idle()) context.memory.GiveBack(request_);
}

// Reading ----------------------------------------------------------------------------------

// Feeds what has come to the reader until it has a request, refuses one or wants more bytes.
Action ConnectionProtocol::ReadOn(const ConnectionContext& context) {
  if (request_ == nullptr || request_->Idle()) {
    GiveBackIdle(context);
    return input_ended_ ? Close(context) : Action{Kind::kReceive};
  }
  RequestState& request = *request_;
  std::size_t used = 0;
  const RequestReader::Event event = request.reader.Feed(Pending(request.input), used);
  request.input.consume(used);
  if (event == RequestReader::Event::kRequest) return Answer(context);
  if (event == RequestReader::Event::kRefused) return Refuse();
  if (request.Idle()) return ReadOn(context);  // only empty lines: wait as between requests
  if (!request.head_read && request.reader.HeadRead()) {
    request.head_read = true;
    ReleaseAfterHead(request);
  }
  if (request.reader.TakeContinueRequest()) {
    state_ = State::kSendingContinue;
    return Send(kContinueAnswer);
  }
  // The reader refuses first; a peer that stops mid-request gets no answer.
  if (request.input.size() >= request.reader.BufferLimit() || input_ended_) return Close(context);
  return {Kind::kReceive};
}

// Answering --------------------------------------------------------------------------------

// The console's bound on waiting lines is kept before the line is built, so that a connection
// waiting for room holds only its request.
Action ConnectionProtocol::Answer(const ConnectionContext& context) {
  RequestState& request = *request_;
  request.large = ReleaseAfterRequest(request);
  const RequestHead& head = request.reader.head();
  request.keep_alive = head.keep_alive;
  const std::size_t line_bound = ConsoleLineBound(head.method, head.path, head.parts.query);
  request.room = context.shared.console->OutRoomFor(line_bound);
  if (!request.room) {
    request.room_wanted = line_bound;
    return Wait(State::kWaitingForRoom);
  }
  return Route(context);
}

// Routes the request and writes its console texts, a failure report before the access-log
// line, so that a console that can't take them at once holds up this connection alone.
Action ConnectionProtocol::Route(const ConnectionContext& context) {
  RequestState& request = *request_;
  // Written out once for the connection that holds this state: a keep-alive one gets its own
  // back between requests more often than not.
  if (request.peer_text_of != peer_) {
    request.peer_text.clear();
    AppendPeerAddressText(request.peer_text, peer_);
    request.peer_text_of = peer_;
  }
  context.shared.router->Respond(request.reader.head(), request.peer_text, request.response);
  ReleaseAfterRouting(request, request.large);
  if (!request.response.console_report.empty()) {
    // The room goes back before the report may wait on another stream: standard output's room
    // is not held for it. The line is made already and still leaves after the report.
    request.room.GiveBack();
    request.waiting_text =
        context.shared.console->ErrWithoutBlocking(request.response.console_report);
    if (request.waiting_text != nullptr) return Wait(State::kWaitingForReport);
  }
  return WriteLine(context);
}

Action ConnectionProtocol::WriteLine(const ConnectionContext& context) {
  RequestState& request = *request_;
  const std::string& line = request.response.console_line;
  if (context.lines_before_sends && !line.empty()) {
    // The room stands for the ring's write from now on, until it has ended.
    if (const int fd = context.shared.console->ClaimOutForRing(request.room, line.size());
        fd >= 0) {
      state_ = State::kSendingAnswer;
      request.sending = request.response.out;
      return {Kind::kSendAfterLine, request.response.out, line, fd};
    }
  }
  return OfferLine(context);
}

// The console's own way: written now without blocking, or waiting in the console.
Action ConnectionProtocol::OfferLine(const ConnectionContext& context) {
  RequestState& request = *request_;
  std::string& line = request.response.console_line;
  if (line.empty()) {
    request.room.GiveBack();
    return SendAnswer();
  }
  request.waiting_text = context.shared.console->OutWithoutBlocking(line, std::move(request.room));
  if (request.waiting_text != nullptr) return Wait(State::kWaitingForLine);
  return SendAnswer();
}

Action ConnectionProtocol::Wait(State waiting_in) {
  state_ = waiting_in;
  return {Kind::kWaitForConsole};
}

Action ConnectionProtocol::WhenConsoleReady(const ConnectionContext& context,
                                            std::function<void()> wake) {
  return Guarded(context, [&]() -> Action {
    if (state_ == State::kWaitingForRoom) {
      // The room comes with the wake-up: a wake-up that never comes, or comes once the
      // connection has ended, leaves it in the slot alone, which gives it back.
      auto given = std::make_shared<ConsoleRoom>();
      request_->room_given = given;
      context.shared.console->WhenOutRoomFor(request_->room_wanted,
                                             [given, wake = std::move(wake)](ConsoleRoom room) {
                                               *given = std::move(room);
                                               wake();
                                             });
    } else {
      std::shared_ptr<QueuedLine> waiting = std::move(request_->waiting_text);
      waiting->WhenWritten(std::move(wake));
    }
    return {Kind::kNone};
  });
}

Action ConnectionProtocol::ConsoleReady(const ConnectionContext& context) {
  return Guarded(context, [&]() -> Action {
    switch (state_) {
      case State::kWaitingForRoom:
        // Granted: the room is the request's until its line is handed over.
        request_->room = std::move(*request_->room_given);
        request_->room_given.reset();
        return Route(context);
      case State::kWaitingForReport:
        return WriteLine(context);
      case State::kWaitingForLine:
        return SendAnswer();
      default:
        return {Kind::kNone};
    }
  });
}

Action ConnectionProtocol::SendAnswer() {
  state_ = State::kSendingAnswer;
  return Send(request_->response.out);
}

Action ConnectionProtocol::Refuse() {
  RequestState& request = *request_;
  request.large = ReleaseAfterRequest(request);
  std::string& out = request.response.out;
  out.clear();
  AppendRefusal(out, request.reader.refusal());
  state_ = State::kSendingRefusal;
  return Send(out);
}

// After sending ----------------------------------------------------------------------------

// A line in a ring's hands has left whole: its room, which also held the stream's gate, goes back.
void ConnectionProtocol::LineWritten() {
  if (request_ != nullptr) request_->room.GiveBack();
}

Action ConnectionProtocol::Sent(const ConnectionContext& context, std::size_t count) {
  if (request_ == nullptr) return Close(context);  // nothing was being sent
  LineWritten();                                   // the send went after the whole line
  std::string_view& sending = request_->sending;
  if (count < sending.size()) return Send(sending.substr(count));  // on from where it stopped
  return Guarded(context, [&] { return AfterSend(context); });
}

Action ConnectionProtocol::SendFailed(const ConnectionContext& context) {
  LineWritten();
  return Close(context);  // the peer went away
}

Action ConnectionProtocol::LineNotWritten(const ConnectionContext& context, int result) {
  if (request_ != nullptr && request_->room.in_ring()) {
    // Ended, on every path: a closed connection's line too.
    const std::size_t size = request_->response.console_line.size();
    context.shared.console->OutRingWriteEnded(
        std::move(request_->room), result > 0 && static_cast<std::size_t>(result) < size);
  }
  return Guarded(context, [&]() -> Action {
    if (result == -EAGAIN || result == -EINTR) {
      // Some kernels end a ring write to a stream that another process made non-blocking with
      // EAGAIN instead of waiting for room; or the write was interrupted. The line takes the
      // console's own way, and waits there if it must.
      return OfferLine(context);
    }
    // Failed or cut short: dropped as every failed console write, and the answer still goes.
    return SendAnswer();
  });
}

Action ConnectionProtocol::AfterSend(const ConnectionContext& context) {
  switch (state_) {
    case State::kSendingContinue:
      state_ = State::kReading;
      return ReadOn(context);
    case State::kSendingAnswer:
      if (request_->response.NextPiece()) return Send(request_->response.out);
      return AfterAnswer(context);
    case State::kSendingRefusal:
      return Linger(context);
    default:
      return {Kind::kNone};
  }
}

Action ConnectionProtocol::AfterAnswer(const ConnectionContext& context) {
  RequestState& request = *request_;
  ReleaseAfterAnswer(request, request.large);
  if (!request.keep_alive) return Linger(context);
  state_ = State::kReading;
  BeginRequest(context);
  return ReadOn(context);
}

// Closing a socket with unread input sends a reset, and a reset can destroy the answer before
// the peer has read it. So: end our side, drop what the peer still sends until it closes (or
// briefly at most), then close.
Action ConnectionProtocol::Linger(const ConnectionContext& context) {
  if (input_ended_) return Close(context);
  state_ = State::kLingering;
  request_->discarded = 0;
  return {Kind::kLinger};
}

Action ConnectionProtocol::LingerTimeUp(const ConnectionContext& context) { return Close(context); }

// The request state stays until the protocol goes: a send or line write still in flight reads
// its buffers. Only the console's room goes back now, unless a ring's write still holds it.
Action ConnectionProtocol::Close(const ConnectionContext& context) {
  (void)context;
  state_ = State::kClosed;
  if (request_ != nullptr) {
    if (!request_->room.in_ring()) request_->room.GiveBack();
    request_->room_given.reset();
  }
  return {Kind::kClose};
}

}  // namespace tallyloom::server
