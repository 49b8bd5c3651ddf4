// Routing decisions and the answers given through routing.
#include "server/http/router.h"

#include "server/http/http_date_cache.h"

namespace tallyloom::server {
namespace {

constexpr std::string_view kNotFoundBody = "404 page not found";

}  // namespace

Router::Router(RouterSettings settings) : settings_(settings) {
  shared_.push_back(AccessLog(*settings_.clock, settings_.colour));
  shared_.push_back(FailureGuard(settings_.run_mode, *settings_.clock));
  not_found_ = shared_;
}

void Router::Get(std::string path, std::string handler_name, Step handler) {
  Route route{"GET", std::move(path), std::move(handler_name), shared_};
  route.chain.push_back(std::move(handler));
  routes_.push_back(std::move(route));
}

std::vector<RouteSummary> Router::Routes() const {
  std::vector<RouteSummary> routes;
  for (const Route& route : routes_) {
    routes.push_back({route.method, route.path, route.handler_name, route.chain.size()});
  }
  return routes;
}

const Router::Route* Router::Find(std::string_view method, std::string_view path) const {
  for (const Route& route : routes_) {
    if (route.method == method && route.path == path) return &route;
  }
  return nullptr;
}

const Router::Route* Router::RedirectTarget(std::string_view method, std::string_view path) const {
  if (path.size() < 2 || path.back() != '/') return nullptr;
  return Find(method, path.substr(0, path.size() - 1));
}

void Router::Respond(const RequestHead& head, std::string_view client_ip,
                     ResponseBuffers& buffers) const {
  buffers.Reserve();
  buffers.out.clear();
  buffers.rest.Clear();
  buffers.body.clear();
  buffers.console_line.clear();
  buffers.console_report.clear();
  if (head.method == "OPTIONS" && head.target == "*") {
    AppendOptionsAnswer(buffers.out, head.version, !head.keep_alive);
    return;
  }
  if (const Route* route = Find(head.method, head.path)) {
    RunChain(route->chain, 200, head, client_ip, buffers);
  } else if (const Route* target = RedirectTarget(head.method, head.path)) {
    Redirect(*target, head, buffers);
  } else {
    RunChain(not_found_, 404, head, client_ip, buffers);
  }
}

void Router::RunChain(const Chain& chain, int status, const RequestHead& head,
                      std::string_view client_ip, ResponseBuffers& buffers) const {
  Context ctx(head, client_ip, status, buffers.body, buffers.console_line, buffers.console_report,
              chain);
  // The failure guard stops every failure of the steps after it; one that still comes back
  // was raised by a step before the guard, and is answered the same way without a report.
  if (!ctx.Next().ok()) AnswerFailure(ctx);
  if (ctx.status == 404 && buffers.body.empty()) {
    ctx.content_type = "text/plain";
    buffers.body = kNotFoundBody;
  }
  ResponseParts parts = PartsFor(head, ctx.status);
  parts.content_type = ctx.content_type;
  AppendResponse(buffers.out, parts, buffers.body);
}

ResponseParts Router::PartsFor(const RequestHead& head, int status) const {
  ResponseParts parts;
  parts.version = head.version;
  parts.status = status;
  parts.date = CachedHttpDate(settings_.clock->Now());
  parts.close = !head.keep_alive;
  parts.send_body = head.method != "HEAD";
  return parts;
}

void Router::Redirect(const Route& route, const RequestHead& head, ResponseBuffers& buffers) const {
  static constexpr std::string_view kLinkStart = "<a href=\"";
  static constexpr std::string_view kLinkEnd = "\">Moved Permanently</a>.\n\n";
  if (settings_.run_mode == RunMode::kDebug) {
    AppendRedirectLine(buffers.console_line, 301, route.path, head.parts.has_query,
                       head.parts.query);
  }
  // The target keeps the scheme and host of an absolute-form request and the query exactly as
  // received. It goes into the answer twice, escaped each time, straight from the request: a
  // long one is escaped piece by piece as the peer reads the answer.
  const bool query = head.parts.has_query;
  const std::string_view target[] = {head.parts.prefix, route.path, query ? "?" : "",
                                     query ? head.parts.query : ""};
  PiecewiseText& answer = buffers.rest;
  const auto add_target = [&](Escape escape) {
    for (const std::string_view piece : target) answer.Add(piece, escape);
  };
  ResponseParts parts = PartsFor(head, 301);
  parts.content_type = "text/html; charset=utf-8";
  std::size_t body_size = kLinkStart.size() + kLinkEnd.size();
  for (const std::string_view piece : target) body_size += EscapedSize(piece, Escape::kHtml);

  std::string& scratch = buffers.body;  // small: the status line, then the fields
  AppendStatusLine(scratch, parts.version, parts.status);
  scratch += "Location: ";
  answer.AddCopy(scratch);
  add_target(Escape::kLocation);
  scratch.assign("\r\n");
  AppendFieldsAfterLocation(scratch, parts, body_size);
  answer.AddCopy(scratch);
  if (parts.send_body) {
    answer.Add(kLinkStart);
    add_target(Escape::kHtml);
    answer.Add(kLinkEnd);
  }
  answer.AppendNext(buffers.out, kAnswerPiece);
}

}  // namespace tallyloom::server
