// A connection's steps on the io_uring core, in the order the Asio core's session takes them:
// read a request, route it, write its console line, send its answer, give back what it no
// longer needs, and read the next; a refused request is answered, then the connection lingers
// and closes.
#include <sys/socket.h>

#include <memory>

#include "server/console/access_log.h"
#include "server/http/response.h"
#include "server/http/uring/io_loop.h"

namespace tallyloom::server::uring {
namespace {

std::string_view Pending(const boost::beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  return {static_cast<const char*>(data.data()), data.size()};
}

}  // namespace

void IoLoop::TakeRequestState(Connection& connection) {
  connection.request = memory_.Take();
  BeginRequest(connection);
}

void IoLoop::BeginRequest(Connection& connection) {
  connection.request->reader.Begin(shared_.router->ReportsShowRequestHeads()
                                       ? RequestReader::KeptHead::kWhole
                                       : RequestReader::KeptHead::kRequestLine);
  connection.head_read = false;
}

// Feeds what has come to the reader until it has a request, refuses one or wants more bytes.
void IoLoop::Advance(Connection& connection) {
  if (connection.request == nullptr || connection.request->Idle()) {
    memory_.GiveBack(connection.request);
    if (connection.input_ended) {
      Close(connection);
    } else {
      Receive(connection);
    }
    return;
  }
  RequestState& request = *connection.request;
  RequestReader& reader = request.reader;
  std::size_t used = 0;
  const RequestReader::Event event = reader.Feed(Pending(request.input), used);
  request.input.consume(used);
  if (event == RequestReader::Event::kRequest) {
    Answer(connection);
    return;
  }
  if (event == RequestReader::Event::kRefused) {
    Refuse(connection);
    return;
  }
  if (request.Idle()) {  // only empty lines: wait for a request as between requests
    memory_.GiveBack(connection.request);
    Advance(connection);
    return;
  }
  if (!connection.head_read && reader.HeadRead()) {
    connection.head_read = true;
    ReleaseAfterHead(request);
  }
  if (reader.TakeContinueRequest()) {
    connection.step = Connection::Step::kSendingContinue;
    Send(connection, kContinueAnswer);
    return;
  }
  // The reader refuses first; a peer that stops mid-request gets no answer.
  if (request.input.size() >= reader.BufferLimit() || connection.input_ended) {
    Close(connection);
    return;
  }
  Receive(connection);
}

void IoLoop::Answer(Connection& connection) {
  RequestState& request = *connection.request;
  connection.large_request = ReleaseAfterRequest(request);
  const RequestHead& head = request.reader.head();
  connection.keep_alive = head.keep_alive;
  // The console's bound on waiting lines is kept before the line is built, so that a connection
  // waiting for room holds only its request.
  connection.console_room = 0;
  ConsoleSink& console = *shared_.console;
  const std::size_t line_bound = ConsoleLineBound(head.method, head.path, head.parts.query);
  if (!console.HasRoomFor(line_bound)) {
    connection.console_room = line_bound;
    WaitForConsole(connection, Connection::Step::kWaitingForRoom);
    console.WhenRoomFor(line_bound, GoAhead(connection));
    return;
  }
  Route(connection);
}

// Routes the request and writes its console texts, a failure report before the access-log
// line, so that a console that can't take them at once holds up this connection alone.
void IoLoop::Route(Connection& connection) {
  RequestState& request = *connection.request;
  shared_.router->Respond(request.reader.head(), connection.client_ip, request.response);
  ReleaseAfterRouting(request, connection.large_request);
  ConsoleSink& console = *shared_.console;
  if (!request.response.console_report.empty()) {
    // The room goes back before the report may wait: a connection that ends meanwhile must not
    // keep it. The line is made already and still leaves after the report.
    console.GiveBackRoom(connection.console_room);
    connection.console_room = 0;
    if (std::shared_ptr<QueuedLine> queued =
            console.ErrWithoutBlocking(request.response.console_report)) {
      WaitForConsole(connection, Connection::Step::kWaitingForReport);
      queued->WhenWritten(GoAhead(connection));
      return;
    }
  }
  WriteLine(connection);
}

void IoLoop::WriteLine(Connection& connection) {
  ResponseBuffers& response = connection.request->response;
  if (lines_through_ring_ && !response.console_line.empty()) {
    const int fd = shared_.console->ClaimOutForRing(response.console_line.size());
    if (fd >= 0) {
      shared_.console->GiveBackRoom(connection.console_room);  // the line counts from now on
      connection.console_room = 0;
      SubmitLine(connection, fd);
      return;
    }
  }
  OfferLine(connection);
}

// The console's own way: written now without blocking, or waiting in the console.
void IoLoop::OfferLine(Connection& connection) {
  ResponseBuffers& response = connection.request->response;
  if (!response.console_line.empty() || connection.console_room != 0) {
    std::shared_ptr<QueuedLine> queued =
        shared_.console->OutWithoutBlocking(response.console_line, connection.console_room);
    connection.console_room = 0;
    if (queued != nullptr) {
      WaitForConsole(connection, Connection::Step::kWaitingForLine);
      queued->WhenWritten(GoAhead(connection));
      return;
    }
  }
  SendAnswer(connection);
}

void IoLoop::WaitForConsole(Connection& connection, Connection::Step step) {
  connection.step = step;
  connection.waiting_for_console = true;
}

// The console calls back from its own threads (or at once, from this one): the connection goes
// on when the letter comes.
std::function<void()> IoLoop::GoAhead(Connection& connection) {
  return [mailbox = mailbox_, waiting = &connection] {
    mailbox->Post(Letter{.kind = Letter::Kind::kConsoleReady, .connection = waiting});
  };
}

void IoLoop::OnConsoleReady(Connection& connection) {
  switch (connection.step) {
    case Connection::Step::kWaitingForRoom:
      Route(connection);
      break;
    case Connection::Step::kWaitingForReport:
      WriteLine(connection);
      break;
    case Connection::Step::kWaitingForLine:
      SendAnswer(connection);
      break;
    default:
      break;
  }
}

void IoLoop::SendAnswer(Connection& connection) {
  connection.step = Connection::Step::kSendingAnswer;
  Send(connection, connection.request->response.out);
}

void IoLoop::Refuse(Connection& connection) {
  RequestState& request = *connection.request;
  connection.large_request = ReleaseAfterRequest(request);
  std::string& out = request.response.out;
  out.clear();
  AppendRefusal(out, request.reader.refusal());
  connection.step = Connection::Step::kSendingRefusal;
  Send(connection, out);
}

void IoLoop::AfterSend(Connection& connection) {
  switch (connection.step) {
    case Connection::Step::kSendingContinue:
      connection.step = Connection::Step::kReading;
      Advance(connection);
      break;
    case Connection::Step::kSendingAnswer:
      if (connection.request->response.NextPiece()) {
        Send(connection, connection.request->response.out);
      } else {
        AfterAnswer(connection);
      }
      break;
    case Connection::Step::kSendingRefusal:
      Linger(connection);
      break;
    default:
      break;
  }
}

void IoLoop::AfterAnswer(Connection& connection) {
  RequestState& request = *connection.request;
  ReleaseAfterAnswer(request, connection.large_request);
  if (!connection.keep_alive) {
    Linger(connection);
    return;
  }
  connection.step = Connection::Step::kReading;
  BeginRequest(connection);
  Advance(connection);
}

// Closing a socket with unread input sends a reset, and a reset can destroy the answer before
// the peer has read it. So: end our side, drop what the peer still sends until it closes (or
// briefly at most), then close.
void IoLoop::Linger(Connection& connection) {
  if (::shutdown(connection.fd, SHUT_WR) != 0) {
    Close(connection);
    return;
  }
  connection.step = Connection::Step::kLingering;
  connection.discarded = 0;
  if (connection.input_ended) {
    Close(connection);
    return;
  }
  StartLingerTimer(connection);
  Receive(connection);
}

}  // namespace tallyloom::server::uring
