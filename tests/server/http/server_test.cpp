// The service over real loopback sockets: routing, keep-alive, pipelining, bodies, refusals,
// failures, concurrency and the listener.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/http/connection/connection_memory.h"
#include "server/http/serve.h"
#include "tests/testing/http_test_client.h"
#include "tests/testing/running_server.h"

namespace tallyloom::test {
namespace {

using namespace std::chrono_literals;

std::string Request(std::string_view method, std::string_view target,
                    std::string_view extra_fields = "", std::string_view version = "HTTP/1.1") {
  std::string text;
  text.append(method).append(" ").append(target).append(" ").append(version).append("\r\n");
  text.append("Host: node\r\n").append(extra_fields).append("\r\n");
  return text;
}

std::string Get(std::string_view target) { return Request("GET", target); }

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool IsHttpDate(std::string_view date) {
  const std::string_view shape = "Aaa, 00 Aaa 0000 00:00:00 GMT";
  if (date.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char want = shape[i];
    const char got = date[i];
    const bool fits = want == '0'   ? (got >= '0' && got <= '9')
                      : want == 'A' ? (got >= 'A' && got <= 'Z')
                      : want == 'a' ? (got >= 'a' && got <= 'z')
                                    : got == want;
    if (!fits) return false;
  }
  return true;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : " ") + name;
  return text;
}

constexpr std::string_view kNotFound = "404 page not found";
constexpr std::string_view kRedirectBody = "<a href=\"/server_info\">Moved Permanently</a>.\n\n";

struct RouteCase {
  const char* label;
  std::string request;
  int status;
  std::string headers;  // the header names, in order
  std::string location;
  std::string body;
  std::string logged;  // what the access-log line ends with; empty: no access-log line
};

TEST(ServerRouting, AnswersEveryRequestAsTheRouteTableSays) {
  const std::string json(kFakeSystemJson);
  const std::string kJsonHeaders = "Content-Type Date Content-Length";
  const std::string kRedirect = "Location Content-Type Date Content-Length";
  const RouteCase cases[] = {
      {"route", Get("/server_info"), 200, kJsonHeaders, "", json, "GET      \"/server_info\"\n"},
      {"query ignored", Get("/server_info?verbose=1"), 200, kJsonHeaders, "", json,
       "\"/server_info?verbose=1\"\n"},
      {"decoded path matches", Get("/server%5Finfo"), 200, kJsonHeaders, "", json,
       "\"/server_info\"\n"},
      {"absolute form routes by path", Get("http://node.example/server_info"), 200, kJsonHeaders,
       "", json, "\"/server_info\"\n"},
      {"trailing slash", Get("/server_info/"), 301, kRedirect, "/server_info",
       std::string(kRedirectBody), ""},
      {"trailing slash keeps the query, escaped in the body", Get("/server_info/?a=1&b=2"), 301,
       kRedirect, "/server_info?a=1&b=2",
       "<a href=\"/server_info?a=1&amp;b=2\">Moved Permanently</a>.\n\n", ""},
      {"high bytes escaped in Location only", Get("/server_info/?q=\xC3\xA9<'\">"), 301, kRedirect,
       "/server_info?q=%c3%a9<'\">",
       "<a href=\"/server_info?q=\xC3\xA9&lt;&#39;&#34;&gt;\">Moved Permanently</a>.\n\n", ""},
      {"absolute form keeps scheme and host", Get("http://node.example/server_info/"), 301,
       kRedirect, "http://node.example/server_info",
       "<a href=\"http://node.example/server_info\">Moved Permanently</a>.\n\n", ""},
      {"POST", Request("POST", "/server_info"), 404, "Content-Type Date Content-Length", "",
       std::string(kNotFound), "POST     \"/server_info\"\n"},
      {"PUT", Request("PUT", "/server_info"), 404, kJsonHeaders, "", std::string(kNotFound),
       "\"/server_info\"\n"},
      {"DELETE", Request("DELETE", "/server_info"), 404, kJsonHeaders, "", std::string(kNotFound),
       "\"/server_info\"\n"},
      {"OPTIONS is not redirected", Request("OPTIONS", "/server_info/"), 404, kJsonHeaders, "",
       std::string(kNotFound), "\"/server_info/\"\n"},
      {"lower-case get is another method", Request("get", "/server_info"), 404, kJsonHeaders, "",
       std::string(kNotFound), "get      \"/server_info\"\n"},
      {"unknown method", Request("BREW", "/server_info"), 404, kJsonHeaders, "",
       std::string(kNotFound), "BREW     \"/server_info\"\n"},
      {"HEAD gets headers only", Request("HEAD", "/server_info"), 404, kJsonHeaders, "", "",
       "HEAD     \"/server_info\"\n"},
      {"root", Get("/"), 404, kJsonHeaders, "", std::string(kNotFound), "\"/\"\n"},
      {"case matters", Get("/SERVER_INFO"), 404, kJsonHeaders, "", std::string(kNotFound),
       "\"/SERVER_INFO\"\n"},
      {"no slash collapsing", Get("//server_info"), 404, kJsonHeaders, "", std::string(kNotFound),
       "\"//server_info\"\n"},
      {"no path cleaning", Get("/x/../server_info"), 404, kJsonHeaders, "", std::string(kNotFound),
       "\"/x/../server_info\"\n"},
      {"longer path", Get("/server_info/x"), 404, kJsonHeaders, "", std::string(kNotFound),
       "\"/server_info/x\"\n"},
      {"shorter path", Get("/server_inf"), 404, kJsonHeaders, "", std::string(kNotFound),
       "\"/server_inf\"\n"},
      {"decoded newline is compared and quoted", Get("/a%0Ab"), 404, kJsonHeaders, "",
       std::string(kNotFound), "\"/a\\nb\"\n"},
      {"decoded NUL", Get("/server_info%00"), 404, kJsonHeaders, "", std::string(kNotFound),
       "\"/server_info\\x00\"\n"},
      {"OPTIONS * is the HTTP layer's", Request("OPTIONS", "*"), 200, "Content-Length", "", "", ""},
  };
  RunningServer server;
  ASSERT_NE(server.port(), 0);
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::size_t lines_before = server.AccessLines().size();
    const bool head = c.request.rfind("HEAD", 0) == 0;
    const auto answer = RoundTrip(server.port(), c.request, head);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->status_line.substr(0, 9), "HTTP/1.1 ");
    EXPECT_EQ(Joined(answer->HeaderNames()), c.headers);
    EXPECT_EQ(answer->body, c.body);
    if (!c.location.empty()) {
      EXPECT_EQ(answer->Header("Location"), c.location);
    }
    if (const auto date = answer->Header("Date")) {
      EXPECT_TRUE(IsHttpDate(*date)) << *date;
    }
    const std::size_t length = head ? kNotFound.size() : c.body.size();
    EXPECT_EQ(answer->Header("Content-Length"), std::to_string(length));
    if (c.status == 200 && !c.body.empty()) {
      EXPECT_EQ(answer->Header("Content-Type"), "application/json; charset=utf-8");
    } else if (c.status == 404) {
      EXPECT_EQ(answer->Header("Content-Type"), "text/plain");
    } else if (c.status == 301) {
      EXPECT_EQ(answer->Header("Content-Type"), "text/html; charset=utf-8");
    }
    const auto lines = server.AccessLines();
    if (c.logged.empty()) {
      EXPECT_EQ(lines.size(), lines_before);
    } else {
      ASSERT_EQ(lines.size(), lines_before + 1);
      const std::string& line = lines.back();
      EXPECT_NE(line.find("| " + std::to_string(c.status) + " |"), std::string::npos) << line;
      EXPECT_TRUE(line.ends_with(c.logged)) << line;
    }
  }
  EXPECT_EQ(kRedirectBody.size(), 47u);
}

struct KeepAliveCase {
  const char* label;
  std::string_view version;
  std::string_view fields;
  bool stays_open;
  std::optional<std::string> connection_header;
};

TEST(ServerConnections, KeepAliveFollowsVersionAndConnectionField) {
  const KeepAliveCase cases[] = {
      {"HTTP/1.1 stays open", "HTTP/1.1", "", true, std::nullopt},
      {"HTTP/1.1 asked to close", "HTTP/1.1", "Connection: close\r\n", false, "close"},
      {"close among other tokens", "HTTP/1.1", "Connection: foo, Close\r\n", false, "close"},
      {"HTTP/1.0 closes", "HTTP/1.0", "", false, std::nullopt},
      // An HTTP/1.0 peer keeps the connection only when the answer says so.
      {"HTTP/1.0 with keep-alive stays open", "HTTP/1.0", "Connection: keep-alive\r\n", true,
       "keep-alive"},
      {"close wins over keep-alive", "HTTP/1.0", "Connection: keep-alive, close\r\n", false,
       std::nullopt},
      {"close wins in a second field", "HTTP/1.0",
       "Connection: keep-alive\r\nConnection: close\r\n", false, std::nullopt},
      {"close wins on HTTP/1.1", "HTTP/1.1", "Connection: keep-alive, close\r\n", false, "close"},
  };
  RunningServer server;
  for (const KeepAliveCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::pair<std::string_view, std::string_view> requests[] = {{"GET", "/server_info"},
                                                                      {"GET", "/nope"},
                                                                      {"GET", "/server_info/"},
                                                                      {"HEAD", "/server_info"},
                                                                      {"OPTIONS", "*"}};
    for (const auto& [method, target] : requests) {
      SCOPED_TRACE(std::string(method) + " " + std::string(target));
      TestClient client(server.port());
      ASSERT_TRUE(client.Send(Request(method, target, c.fields, c.version)));
      const auto first = client.Read(/*head_request=*/method == "HEAD");
      ASSERT_TRUE(first);
      EXPECT_EQ(first->status_line.substr(0, 8), c.version);
      EXPECT_EQ(first->Header("Connection"), c.connection_header);
      if (c.stays_open) {
        ASSERT_TRUE(client.Send(Get("/server_info")));
        const auto second = client.Read();
        ASSERT_TRUE(second);
        EXPECT_EQ(second->status, 200);
      } else {
        EXPECT_EQ(client.ReadToClose(), "");
      }
    }
  }
}

TEST(ServerConnections, PipelinedRequestsAreAnsweredInOrder) {
  RunningServer server;
  TestClient client(server.port());
  ASSERT_TRUE(client.Send(Get("/server_info") + Get("/nope") + Request("HEAD", "/server_info") +
                          Get("/server_info/")));
  const auto first = client.Read();
  const auto second = client.Read();
  const auto third = client.Read(/*head_request=*/true);
  const auto fourth = client.Read();
  ASSERT_TRUE(first && second && third && fourth);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(second->status, 404);
  EXPECT_EQ(second->body, kNotFound);
  EXPECT_EQ(third->status, 404);
  EXPECT_EQ(fourth->status, 301);
  EXPECT_TRUE(client.QuietFor(100ms));
  const auto lines = server.AccessLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with("GET      \"/server_info\"\n"));
  EXPECT_TRUE(lines[1].ends_with("GET      \"/nope\"\n"));
  EXPECT_TRUE(lines[2].ends_with("HEAD     \"/server_info\"\n"));
}

TEST(ServerConnections, RequestBodiesAreSkippedNeverAnswered) {
  const std::string smuggled = Get("/server_info/");
  struct BodyCase {
    const char* label;
    std::string request;
  };
  const BodyCase cases[] = {
      {"Content-Length",
       Request("POST", "/nope", "Content-Length: " + std::to_string(smuggled.size()) + "\r\n") +
           smuggled},
      {"chunked with extension and trailer",
       Request("POST", "/nope", "Transfer-Encoding: chunked\r\n") + "5;ext=1\r\nGET /\r\n" +
           "0\r\nX-Trailer: " + smuggled.substr(0, 10) + "\r\n\r\n"},
      {"chunked, request as chunk data",
       Request("POST", "/nope", "Transfer-Encoding: Chunked\r\n") + "2a\r\n" +
           smuggled.substr(0, 42) + "\r\n0\r\n\r\n"},
      {"3 MiB body",
       Request("PUT", "/nope", "Content-Length: 3145728\r\n") + std::string(3145728, 'G')},
  };
  RunningServer server;
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.label);
    TestClient client(server.port());
    ASSERT_TRUE(client.Send(c.request + Get("/server_info")));
    const auto first = client.Read();
    const auto second = client.Read();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status, 404);
    EXPECT_EQ(second->status, 200);
    EXPECT_TRUE(client.QuietFor(100ms));
  }
}

std::string Refused(std::string_view status, std::string_view body) {
  std::string text = "HTTP/1.1 ";
  text.append(status).append("\r\nContent-Type: text/plain; charset=utf-8\r\n");
  text.append("Connection: close\r\n\r\n").append(body);
  return text;
}

TEST(ServerConnections, UnreadableRequestsGetTheLayersOwnAnswerThenClose) {
  struct RefusalCase {
    const char* label;
    std::string request;
    std::string answer;
  };
  const std::string oversized = "GET / HTTP/1.1\r\nHost: node\r\nX: " + std::string(1 << 20, 'a') +
                                std::string(4096, 'b') + "\r\n\r\n";
  const RefusalCase cases[] = {
      {"HTTP/1.1 without Host", "GET /server_info HTTP/1.1\r\n\r\n",
       Refused("400 Bad Request", "400 Bad Request: missing required Host header")},
      {"bad percent escape, HTTP/1.0 answered as 1.1", "GET /server_info%2 HTTP/1.0\r\n\r\n",
       Refused("400 Bad Request", "400 Bad Request: malformed request target")},
      {"unsupported version", "GET / HTTP/2.0\r\nHost: node\r\n\r\n",
       Refused("400 Bad Request", "400 Bad Request: unsupported protocol version")},
      {"Content-Length with Transfer-Encoding",
       Request("POST", "/", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n"),
       Refused("400 Bad Request", "400 Bad Request: conflicting Transfer-Encoding")},
      {"unsupported coding", Request("POST", "/", "Transfer-Encoding: gzip\r\n"),
       Refused("501 Not Implemented", "Unsupported transfer encoding")},
      {"header section over the limit", oversized,
       Refused("431 Request Header Fields Too Large", "431 Request Header Fields Too Large")},
  };
  RunningServer server;
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.label);
    TestClient client(server.port());
    // A good request right behind the bad one is never answered: the connection ends.
    ASSERT_TRUE(client.Send(c.request + Get("/server_info")));
    EXPECT_EQ(client.ReadToClose(), c.answer);
  }
  EXPECT_TRUE(server.AccessLines().empty());
}

// Queries whose snapshot fails on the first call only, by an error value or by an exception.
server::SystemQueries FailingOnce(bool by_exception) {
  server::SystemQueries queries = FakeSystem();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto memory = queries.memory_total_bytes;
  queries.memory_total_bytes = [calls, memory, by_exception]() -> std::optional<std::uint64_t> {
    if (calls->fetch_add(1) != 0) return memory();
    if (by_exception) throw std::runtime_error("memory query exploded");
    return std::nullopt;
  };
  return queries;
}

TEST(ServerFailures, FailedSnapshotIsAnswered500AndTheConnectionGoesOn) {
  for (const bool by_exception : {false, true}) {
    SCOPED_TRACE(by_exception ? "exception" : "error value");
    RunningServer server(FailingOnce(by_exception));
    TestClient client(server.port());
    ASSERT_TRUE(client.Send(Get("/server_info")));
    const auto failed = client.Read();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status_line, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(Joined(failed->HeaderNames()), "Date Content-Length");
    EXPECT_EQ(failed->Header("Content-Length"), "0");
    EXPECT_EQ(failed->body, "");

    ASSERT_TRUE(client.Send(Get("/server_info")));
    const auto next = client.Read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body, kFakeSystemJson);

    const auto reports = server.console().err_writes();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("panic recovered"), std::string::npos) << reports[0];
    if (by_exception) {
      EXPECT_NE(reports[0].find("memory query exploded"), std::string::npos);
    }
    // The release form carries no request head.
    EXPECT_EQ(reports[0].find("GET /server_info"), std::string::npos);
    const auto lines = server.AccessLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("| 500 |"), std::string::npos);
    EXPECT_NE(lines[1].find("| 200 |"), std::string::npos);
  }
}

TEST(ServerFailures, DebugModeReportsTheRequestHeadAndRedirects) {
  RunningServer server(FailingOnce(false), server::RunMode::kDebug);
  ASSERT_TRUE(RoundTrip(server.port(), Request("GET", "/server_info", "Cookie: secret\r\n")));
  const auto reports = server.console().err_writes();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("GET /server_info HTTP/1.1\r\nHost: node\r\n"), std::string::npos)
      << reports[0];
  EXPECT_EQ(reports[0].find("secret"), std::string::npos);

  const auto redirected = RoundTrip(server.port(), Get("/server_info/?a=1"));
  ASSERT_TRUE(redirected);
  EXPECT_EQ(redirected->status, 301);
  const std::string out = server.console().out();
  EXPECT_NE(out.find("redirecting request 301: /server_info --> /server_info?a=1\n"),
            std::string::npos)
      << out;

  // The line shows where the request is sent as a path with the query as received: not the
  // absolute form's scheme and host, nor the Location header's escaping.
  ASSERT_TRUE(RoundTrip(server.port(), Get("http://node/server_info/?q=\xc3\xa9")));
  EXPECT_NE(server.console().out().find(
                "redirecting request 301: /server_info --> /server_info?q=\xc3\xa9\n"),
            std::string::npos)
      << server.console().out();
  EXPECT_EQ(server.AccessLines().size(), 1u);  // the failed request's; none for the redirect
}

// Buffers past the large-buffer mark are given back after every request: never before the
// line and the report that show the request are built.
TEST(ServerFailures, LongPathsMethodsAndFieldsAreShownAsReceived) {
  RunningServer server(FailingOnce(false), server::RunMode::kDebug);
  const std::string field = "X-Long: " + std::string(70000, 'v') + "\r\n";
  ASSERT_TRUE(RoundTrip(server.port(), Request("GET", "/server_info", field)));
  const auto reports = server.console().err_writes();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find(field), std::string::npos);

  struct LongCase {
    const char* label;
    std::string method;
    std::string path;
  };
  const LongCase cases[] = {
      {"long path", "GET", "/" + std::string(69999, 'p')},
      {"long method", std::string(70000, 'M'), "/x"},
  };
  for (const LongCase& c : cases) {
    SCOPED_TRACE(c.label);
    const auto answer = RoundTrip(server.port(), Request(c.method, c.path));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
    const auto lines = server.AccessLines();
    ASSERT_FALSE(lines.empty());
    const std::string padding(c.method.size() < 7 ? 7 - c.method.size() : 0, ' ');
    const std::string shown = " " + c.method + padding + "  \"" + c.path + "\"\n";
    EXPECT_NE(lines.back().find(shown), std::string::npos) << lines.back().substr(0, 200);
  }
}

TEST(ServerConnections, ServesConnectionsAtOnce) {
  RunningServer server;
  TestClient slow(server.port());
  const std::string request = Get("/server_info");
  ASSERT_TRUE(slow.Send(request.substr(0, 10)));
  TestClient fast(server.port());
  ASSERT_TRUE(fast.Send(request));
  const auto fast_answer = fast.Read();
  ASSERT_TRUE(fast_answer);
  EXPECT_EQ(fast_answer->status, 200);
  ASSERT_TRUE(slow.Send(request.substr(10)));
  const auto slow_answer = slow.Read();
  ASSERT_TRUE(slow_answer);
  EXPECT_EQ(slow_answer->body, kFakeSystemJson);
}

TEST(ServerConnections, PeersArrivingOneAtATimeAreDealtToEveryIoThread) {
  // The first request's snapshot holds its io thread until the test lets it go; a second peer
  // that arrives after it is answered meanwhile only if it was dealt to the other thread.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto snapshots = std::make_shared<std::atomic<int>>(0);
  FakeFacts facts;
  server::SystemQueries queries = FakeSystem(facts);
  queries.host = [released, snapshots, host = facts.host] {
    if (snapshots->fetch_add(1) == 0) released.wait_for(std::chrono::seconds(10));
    return host;
  };
  RunningServer server(std::move(queries));
  const std::string request = Get("/server_info");
  TestClient first(server.port());
  ASSERT_TRUE(first.Send(request));
  while (snapshots->load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  TestClient second(server.port());
  ASSERT_TRUE(second.Send(request));
  const auto second_answer = second.Read(false, std::chrono::milliseconds(3000));
  release->set_value();
  ASSERT_TRUE(second_answer) << "the second peer waited behind the first one's thread";
  EXPECT_EQ(second_answer->status, 200);
  const auto first_answer = first.Read();
  ASSERT_TRUE(first_answer);
  EXPECT_EQ(first_answer->status, 200);
}

TEST(ServerConnections, BodyAwaitingContinueIsAskedFor) {
  RunningServer server;
  TestClient client(server.port());
  ASSERT_TRUE(client.Send(
      Request("POST", "/server_info", "Expect: 100-continue\r\nContent-Length: 4\r\n")));
  const auto interim = client.Read(/*head_request=*/true);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->raw, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.Send("body" + Get("/server_info")));
  const auto answer = client.Read();
  const auto next = client.Read();
  ASSERT_TRUE(answer && next);
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(next->status, 200);
}

// No 1xx answer goes to an HTTP/1.0 peer: it waits for the body, then answers it.
TEST(ServerConnections, Http10PeerGetsNoInterimAnswer) {
  RunningServer server;
  TestClient client(server.port());
  ASSERT_TRUE(client.Send(Request("POST", "/server_info",
                                  "Expect: 100-continue\r\nContent-Length: 4\r\n", "HTTP/1.0")));
  EXPECT_TRUE(client.QuietFor(200ms));
  ASSERT_TRUE(client.Send("body"));
  const auto answer = client.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status_line, "HTTP/1.0 404 Not Found");
}

TEST(ServerConnections, RequestFedByteByByteGetsExactlyOneAnswer) {
  RunningServer server;
  TestClient client(server.port());
  const std::string request =
      "\r\n" + Request("POST", "/server_info", "Content-Length: 4\r\nX-Long: value\r\n") + "body";
  for (const char c : request) ASSERT_TRUE(client.Send(std::string_view(&c, 1)));
  const auto answer = client.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404);
  EXPECT_TRUE(client.QuietFor(200ms));
  EXPECT_EQ(server.AccessLines().size(), 1u);
}

// On a crowded io thread connections wait between requests without a coroutine and start one for
// each request: every way a request can arrive is served the same.
TEST(ServerConnections, CrowdedIoThreadServesAsAnyOther) {
  RunningServer server(FakeSystem(), server::RunMode::kTest, 0, /*threads=*/1);
  std::vector<std::unique_ptr<TestClient>> crowd;
  for (std::size_t i = 0; i <= server::ConnectionMemory::kMostWaitingInCoroutine; ++i) {
    crowd.push_back(std::make_unique<TestClient>(server.port()));
    ASSERT_TRUE(crowd.back()->Send(Get("/nope")));
    const auto answer = crowd.back()->Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
  }

  TestClient client(server.port());
  // Keep-alive, one request after another; then three pipelined in one send.
  for (const char* target : {"/server_info", "/nope", "/server_info"}) {
    ASSERT_TRUE(client.Send(Get(target)));
    const auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, std::string_view(target) == "/nope" ? 404 : 200);
  }
  ASSERT_TRUE(client.Send(Get("/nope") + Get("/server_info/") + Get("/server_info")));
  for (const int status : {404, 301, 200}) {
    const auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, status);
  }
  // A request in single bytes, the wait for its first byte included, with a body to skip.
  const std::string trickled = Request("POST", "/nope", "Content-Length: 4\r\n") + "body";
  for (const char c : trickled) ASSERT_TRUE(client.Send(std::string_view(&c, 1)));
  const auto trickled_answer = client.Read();
  ASSERT_TRUE(trickled_answer);
  EXPECT_EQ(trickled_answer->status, 404);
  EXPECT_TRUE(client.QuietFor(100ms));

  // Every waiting connection still answers, and a refusal still closes.
  for (auto& peer : crowd) {
    ASSERT_TRUE(peer->Send(Get("/server_info")));
    const auto answer = peer->Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, kFakeSystemJson);
  }
  ASSERT_TRUE(client.Send("GET /server_info HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(client.ReadToClose(),
            Refused("400 Bad Request", "400 Bad Request: missing required Host header"));
  crowd.clear();  // the peers close while their connections wait
  const auto after = RoundTrip(server.port(), Get("/server_info"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(server.AccessLines().size(),
            2 * (server::ConnectionMemory::kMostWaitingInCoroutine + 1) + 7);
}

TEST(ServerConnections, LargeFieldValueIsServed) {
  RunningServer server;
  const auto answer =
      RoundTrip(server.port(),
                Request("GET", "/server_info", "X-Big: " + std::string(512 << 10, 'v') + "\r\n"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

TEST(ServerListener, ServesIPv4AndIPv6OnOneSocket) {
  RunningServer server;
  TestClient v4(server.port(), "127.0.0.1");
  ASSERT_TRUE(v4.Send(Get("/server_info")));
  ASSERT_TRUE(v4.Read());
  TestClient v6(server.port(), "::1");
  if (!v6.connected()) GTEST_SKIP() << "no IPv6 loopback on this host";
  ASSERT_TRUE(v6.Send(Get("/server_info")));
  ASSERT_TRUE(v6.Read());
  const auto lines = server.AccessLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("|       127.0.0.1 |"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("|             ::1 |"), std::string::npos) << lines[1];
}

TEST(ServerListener, PortInUseEndsServeWithTheListenerError) {
  const int squatter = ::socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(squatter, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(squatter, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(squatter, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t port = ntohs(addr.sin6_port);

  RunningServer server(FakeSystem(), server::RunMode::kDebug, port);
  server.Stop();
  ::close(squatter);
  EXPECT_EQ(server.port(), 0);
  ASSERT_TRUE(server.result());
  ASSERT_FALSE(server.result()->ok());
  const std::string text = "listen tcp :" + std::to_string(port) + ": bind: address already in use";
  EXPECT_EQ(server.result()->error().message, text);
  EXPECT_EQ(server.console().err(), "[LOOM-debug] [ERROR] " + text + "\n");
  const std::string out = server.console().out();
  EXPECT_TRUE(out.ends_with("Listening and serving HTTP on :" + std::to_string(port) + "\n"))
      << out;
}

// A stop ends the connections still open, one served and waiting for its next request and one
// in the middle of a request: io threads that went on running them would hold Serve for as long
// as the peers like.
TEST(ServerListener, StopEndsServeWithConnectionsStillOpen) {
  RunningServer server;
  auto served = std::make_unique<TestClient>(server.port());
  ASSERT_TRUE(served->Send(Get("/server_info")));
  ASSERT_TRUE(served->Read());
  auto midway = std::make_unique<TestClient>(server.port());
  ASSERT_TRUE(midway->Send("GET /serv"));

  std::future<void> stopped = std::async(std::launch::async, [&server] { server.Stop(); });
  if (stopped.wait_for(30s) == std::future_status::ready) {
    EXPECT_TRUE(served->ReadToClose().has_value());
    EXPECT_TRUE(midway->ReadToClose().has_value());
  } else {
    ADD_FAILURE() << "Serve goes on with connections open after a stop";
    served.reset();  // their ends let such a Serve return, and the test with it
    midway.reset();
  }
  stopped.get();
  ASSERT_TRUE(server.result());
  EXPECT_TRUE(server.result()->ok());
}

}  // namespace
}  // namespace tallyloom::test
