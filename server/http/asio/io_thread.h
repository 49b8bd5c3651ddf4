// IoThread: one thread that serves connections, with what those connections share.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "server/http/connection/connection_memory.h"

namespace tallyloom::server {

// What runs on an io thread names its executor exactly: the type-erased any_io_executor is 56
// bytes in every coroutine frame, socket and pending operation of an idle connection, and an
// indirect call on every operation.
using IoExecutor = boost::asio::io_context::executor_type;
using IoSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, IoExecutor>;
template <typename T>
using IoTask = boost::asio::awaitable<T, IoExecutor>;

// An io_context that runs on a thread of its own (told so, Asio takes its one-thread shortcuts),
// and the connection memory of the sessions on it. A session is started on one io thread and stays
// there for its whole life: it is handed its IoThread, and everything it touches of the
// thread's takes no lock because of that.
class IoThread {
 public:
  // The reactor keeps its per-socket locks: the accepting thread registers each new socket with
  // this thread's reactor, in records the reactor reuses.
  IoThread() : context_(1), work_(boost::asio::make_work_guard(context_)) {}
  ~IoThread() { Join(); }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  // Runs the context on a new thread until Stop.
  void Start() {
    thread_ = std::thread([this] { context_.run(); });
  }
  // Ends the thread's run soon, whatever its connections still wait for (they end with the
  // context): releasing the work guard alone would leave it running them. Join waits for it.
  void Stop() {
    work_.reset();
    context_.stop();
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  boost::asio::io_context& context() { return context_; }
  // Only for code running on this thread.
  ConnectionMemory& memory() { return memory_; }

 private:
  // Sessions still in the context end when it is destroyed, and touch the memory as they do:
  // declared first, the memory outlives them.
  ConnectionMemory memory_;
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace tallyloom::server
