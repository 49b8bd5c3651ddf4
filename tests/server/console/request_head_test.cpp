// The request head of a failure report: order, capitalisation, Host rules, masked credentials.
#include "server/console/request_head.h"

#include <gtest/gtest.h>

namespace tallyloom::server {
namespace {

// Feeds raw request heads to DumpRequestHead and compares the rewritten head exactly, then checks
// the field-name spelling on its own through CanonicalFieldName. The request line comes out
// unchanged, Host follows it, and the remaining fields are sorted by canonical name.
TEST(DumpRequestHead, SortsCanonicalisesAndMasksCredentials) {
  const RequestHeadView head{
      "GET /server_info?x=1 HTTP/1.1\r\n"
      "Host: node:8088\r\n"
      "user-agent: probe/1\r\n"
      "Authorization: Basic c2VjcmV0\r\n"
      "cookie: session=abc\r\n"
      "PROXY-AUTHORIZATION: Basic eA==\r\n"
      "X-Forwarded-For: 10.0.0.1\r\n"
      "Accept:   */*  \t\r\n"
      "x-multi: 1\r\n"
      "X-MULTI: 2\r\n"
      "Trailer: X-Sum\r\n"
      "\r\n"};
  // Credentials are masked whatever the case of their names, and the mask hides the Basic scheme
  // as well. Repeated fields keep their arrival order, X-Multi 1 before 2, and Trailer is left
  // out.
  EXPECT_EQ(DumpRequestHead(head),
            "GET /server_info?x=1 HTTP/1.1\r\n"
            "Host: node:8088\r\n"
            "Accept: */*\r\n"
            "Authorization: *\r\n"
            "Cookie: *\r\n"
            "Proxy-Authorization: *\r\n"
            "User-Agent: probe/1\r\n"
            "X-Forwarded-For: 10.0.0.1\r\n"
            "X-Multi: 1\r\n"
            "X-Multi: 2\r\n"
            "\r\n");
}

TEST(DumpRequestHead, HostCodingsAndClose) {
  struct Case {
    const char* label;
    RequestHeadView head;
    const char* want;
  };
  // Where the first flag is true, a Connection: close line is expected even if the request had no
  // such field. In the absolute-target case the request also sent one, hence two.
  // Transfer-Encoding stands before them, outside the sorted order.
  const Case cases[] = {
      {"HTTP/1.0 without Host closes",
       {"GET / HTTP/1.0\r\n\r\n", true, false},
       "GET / HTTP/1.0\r\nConnection: close\r\n\r\n"},
      {"empty Host is left out",
       {"GET / HTTP/1.1\r\nHost: \r\n\r\n", false, false},
       "GET / HTTP/1.1\r\n\r\n"},
      {"absolute target drops Host; the Connection field stays in the list",
       {"POST http://node/server_info HTTP/1.1\r\nHost: node\r\nTransfer-Encoding: chunked\r\n"
        "Connection: close\r\n\r\n",
        true, true},
       "POST http://node/server_info HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
       "Connection: close\r\nConnection: close\r\n\r\n"},
      {"https target drops Host too",
       {"GET https://n/ HTTP/1.1\r\nHost: n\r\n\r\n", false, false},
       "GET https://n/ HTTP/1.1\r\n\r\n"},
      {"folded value joined by one space",
       {"GET / HTTP/1.1\r\nHost: n\r\nX-Folded: a  \r\n \t b\r\n\r\n", false, false},
       "GET / HTTP/1.1\r\nHost: n\r\nX-Folded: a b\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(DumpRequestHead(c.head), c.want);
  }
}

TEST(CanonicalFieldName, Table) {
  // A letter is raised at the start and after each hyphen, the others lowered; an underscore
  // starts no new word, so x_y gives X_y. A name with a space comes back untouched, not as "Bad
  // name".
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"},
      {"X-FORWARDED-FOR", "X-Forwarded-For"},
      {"www-authenticate", "Www-Authenticate"},
      {"x_y", "X_y"},
      {"a-", "A-"},
      {"1abc", "1abc"},
      {"bad name", "bad name"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalFieldName(in), want) << in;
}

}  // namespace
}  // namespace tallyloom::server
