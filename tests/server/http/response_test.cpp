// The answers given through routing and to OPTIONS "*": the Connection field by version and fate.
#include "server/http/response.h"

#include <gtest/gtest.h>

#include <string>

namespace tallyloom::server {
namespace {

struct ConnectionCase {
  int line;
  int version;
  bool close;
  std::string want;  // the Connection line, or empty for none
};

TEST(Response, ConnectionFieldSaysWhatThePeerCannotAssume) {
  const ConnectionCase cases[] = {
      {__LINE__, 11, false, ""},
      {__LINE__, 11, true, "Connection: close\r\n"},
      {__LINE__, 10, false, "Connection: keep-alive\r\n"},
      {__LINE__, 10, true, ""},
  };
  for (const ConnectionCase& c : cases) {
    for (const int status : {200, 301, 404, 500}) {
      SCOPED_TRACE("line " + std::to_string(c.line) + ", status " + std::to_string(status));
      ResponseParts parts;
      parts.version = c.version;
      parts.status = status;
      parts.date = "Sun, 06 Nov 1994 08:49:37 GMT";
      parts.close = c.close;
      std::string answer;
      AppendResponse(answer, parts, "body");
      EXPECT_EQ(answer.substr(answer.find("Content-Length: 4\r\n") + 19), c.want + "\r\nbody");
    }
    std::string options;
    AppendOptionsAnswer(options, c.version, c.close);
    EXPECT_EQ(options.substr(options.find("Content-Length: 0\r\n") + 19), c.want + "\r\n");
  }
}

}  // namespace
}  // namespace tallyloom::server
