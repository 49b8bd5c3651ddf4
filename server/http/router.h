// Router: from a request that was read to the bytes of its answer. Exact method-and-path
// routes, the trailing-slash redirect, the not-found answer and OPTIONS "*".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "server/console/failure_report.h"
#include "server/console/run_mode.h"
#include "server/console/service_lines.h"
#include "server/http/chain.h"
#include "server/http/request_reader.h"
#include "server/http/response.h"
#include "support/clock.h"

namespace tallyloom::server {

struct RouterSettings {
  const Clock* clock = nullptr;
  RunMode run_mode = RunMode::kDebug;
  bool colour = false;  // for access-log lines
};

// Built once before the listener opens and only read afterwards, so every connection on every
// thread shares one router without a lock.
class Router {
 public:
  // The chain starts as access logger, then failure guard.
  explicit Router(RouterSettings settings);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers method "GET" on path; the route's chain is the shared one plus handler, which the
  // start-up lines name handler_name.
  void Get(std::string path, std::string handler_name, Step handler);

  // What the start-up lines show of each route, in the order of registration.
  std::vector<RouteSummary> Routes() const;

  // Leaves the answer in buffers.out (its first piece, when it is long: the rest follows from
  // buffers.rest) and the line it writes to standard output in buffers.console_line (an
  // access-log line after the chain of a routed request or a not-found answer, the redirect
  // line of a redirect in the debug run mode, or none), and a failure report of the chain for
  // standard error in buffers.console_report. buffers.body is scratch.
  void Respond(const RequestHead& head, std::string_view client_ip, ResponseBuffers& buffers) const;

  // Whether the chain's failure reports show the request head as received, which the request
  // reader must then keep whole.
  bool ReportsShowRequestHeads() const { return ReportShowsRequestHead(settings_.run_mode); }

 private:
  struct Route {
    std::string method;
    std::string path;
    std::string handler_name;
    Chain chain;
  };

  const Route* Find(std::string_view method, std::string_view path) const;
  const Route* RedirectTarget(std::string_view method, std::string_view path) const;
  void RunChain(const Chain& chain, int status, const RequestHead& head, std::string_view client_ip,
                ResponseBuffers& buffers) const;
  void Redirect(const Route& route, const RequestHead& head, ResponseBuffers& buffers) const;
  // What every answer through routing takes from the request: version, Date, fate, HEAD.
  ResponseParts PartsFor(const RequestHead& head, int status) const;

  RouterSettings settings_;
  Chain shared_;
  Chain not_found_;
  std::vector<Route> routes_;
};

}  // namespace tallyloom::server
