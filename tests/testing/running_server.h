// Runs Serve in-process on a free loopback port with fake host queries and a captured console.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "server/http/serve.h"
#include "server/server.h"
#include "support/clock.h"
#include "support/console_sink.h"
#include "tests/testing/capturing_console.h"
#include "tests/testing/fake_system.h"

namespace tallyloom::test {

class RunningServer {
 public:
  // console: where the service writes; the captured console() when null. core: the core to
  // serve on; by default the one LOOM_CORE names, so that the whole suite runs on either.
  // clock: the system's when null.
  explicit RunningServer(server::SystemQueries queries = FakeSystem(),
                         server::RunMode mode = server::RunMode::kTest, std::uint16_t port = 0,
                         unsigned threads = 2, ConsoleSink* console = nullptr,
                         std::optional<server::Core> core = std::nullopt,
                         const Clock* clock = nullptr)
      : queries_(std::move(queries)) {
    config_.port = port;
    config_.add_routes = [this](server::Router& router) {
      server::AddServerInfoRoute(router, queries_);
    };
    config_.console = console != nullptr ? console : &console_;
    config_.clock = clock != nullptr ? clock : &SystemClock();
    config_.run_mode = mode;
    config_.threads = threads;
    config_.core = core.value_or(server::ProcessCore());
    config_.stop = stop_.get_token();
    std::promise<std::uint16_t> bound;
    std::future<std::uint16_t> bound_port = bound.get_future();
    config_.on_bound = [this, &bound](std::uint16_t p) {
      bound_called_ = true;
      bound.set_value(p);
    };
    thread_ = std::thread([this, &bound] {
      result_.emplace(server::Serve(config_));
      if (!bound_called_) bound.set_value(0);  // never bound: let the constructor go on
    });
    port_ = bound_port.get();
  }

  ~RunningServer() { Stop(); }

  // Stops serving and waits for Serve to return; what it returned is then in result().
  void Stop() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

  std::uint16_t port() const { return port_; }
  CapturingConsoleSink& console() { return console_; }
  const std::optional<Status<>>& result() const { return result_; }

  // The access-log lines written so far, one per request that passed the chain.
  std::vector<std::string> AccessLines() {
    std::vector<std::string> lines;
    for (std::string& write : console_.out_writes()) {
      if (write.rfind("[LOOM] ", 0) == 0) lines.push_back(std::move(write));
    }
    return lines;
  }

 private:
  server::SystemQueries queries_;
  CapturingConsoleSink console_;
  std::stop_source stop_;
  server::ServeConfig config_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::atomic<bool> bound_called_{false};
  std::optional<Status<>> result_;
};

}  // namespace tallyloom::test
