// Routing decisions and the answers given through routing.
#include "server/http/router.h"

#include "server/console/service_lines.h"
#include "server/http/time_cache.h"

namespace tallyloom::server {
namespace {

constexpr std::string_view kNotFoundBody = "404 page not found";

}  // namespace

void AppendLocationEscaped(std::string& out, std::string_view target) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : target) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += c;
      continue;
    }
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
}

void AppendHtmlEscaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

Router::Router(RouterSettings settings) : settings_(settings), reporter_(*settings.console) {
  shared_.push_back(AccessLog(*settings_.console, *settings_.clock, settings_.colour));
  shared_.push_back(FailureGuard(reporter_, settings_.run_mode, *settings_.clock));
  not_found_ = shared_;
}

void Router::Get(std::string path, Step handler) {
  Route route{"GET", std::move(path), shared_};
  route.chain.push_back(std::move(handler));
  routes_.push_back(std::move(route));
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
  buffers.body.clear();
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
  Context ctx(head, client_ip, status, buffers.body, chain);
  // The failure guard stops every failure of the steps after it; one that still comes back
  // was raised by a step before the guard, and is answered the same way without a report.
  if (!ctx.Next().ok()) {
    ctx.status = 500;
    ctx.content_type = {};
    buffers.body.clear();
  }
  if (ctx.status == 404 && buffers.body.empty()) {
    ctx.content_type = "text/plain";
    buffers.body = kNotFoundBody;
  }
  ResponseParts parts;
  parts.version = head.version;
  parts.status = ctx.status;
  parts.content_type = ctx.content_type;
  parts.date = HttpDate(settings_.clock->Now());
  parts.close = !head.keep_alive;
  parts.send_body = head.method != "HEAD";
  AppendResponse(buffers.out, parts, buffers.body);
}

void Router::Redirect(const Route& route, const RequestHead& head, ResponseBuffers& buffers) const {
  // The target keeps the scheme and host of an absolute-form request and the query exactly
  // as received. body holds it first, then the Location value after it.
  std::string& scratch = buffers.body;
  scratch += head.parts.prefix;
  scratch += route.path;
  if (head.parts.has_query) {
    scratch += '?';
    scratch += head.parts.query;
  }
  const std::size_t target_size = scratch.size();
  scratch.reserve(target_size * 4);  // escaping triples a byte at most: the views stay valid
  AppendLocationEscaped(scratch, std::string_view(scratch).substr(0, target_size));
  const std::string_view location = std::string_view(scratch).substr(target_size);
  if (settings_.run_mode == RunMode::kDebug) {
    // The line names where the request is sent: the route's path, then that path with the
    // query as received (never the scheme and host of an absolute-form target, nor the
    // Location header's escaping of the query).
    std::string url(route.path);
    if (head.parts.has_query) {
      url += '?';
      url += head.parts.query;
    }
    settings_.console->Out(RedirectLine(301, route.path, url));
  }
  std::string html = "<a href=\"";
  AppendHtmlEscaped(html, std::string_view(scratch).substr(0, target_size));
  html += "\">Moved Permanently</a>.\n\n";

  ResponseParts parts;
  parts.version = head.version;
  parts.status = 301;
  parts.location = location;
  parts.content_type = "text/html; charset=utf-8";
  parts.date = HttpDate(settings_.clock->Now());
  parts.close = !head.keep_alive;
  parts.send_body = head.method != "HEAD";
  AppendResponse(buffers.out, parts, html);
}

}  // namespace tallyloom::server
