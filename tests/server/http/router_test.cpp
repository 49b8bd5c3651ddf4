// The router: its route table, as the start-up lines show it, and the parts of a request's
// target that it routes by.
#include "server/http/router.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "server/console/service_lines.h"
#include "server/http/target.h"
#include "tests/testing/fixed_clock.h"

namespace tallyloom::server {
namespace {

TEST(RouterRoutes, StartupLinesNameEveryRouteOfTheTableOnce) {
  const testing::FixedClock clock;
  Router router({&clock, RunMode::kDebug});
  const Step answer = [](Context&) -> Status<Failure> { return Done{}; };
  router.Get("/server_info", "ns::Info", answer);
  router.Get("/tasks", "ns::Tasks", answer);

  const std::string lines = StartupLines(router.Routes());
  const std::string routes = lines.substr(lines.find("[LOOM-debug] GET"));
  EXPECT_EQ(routes,
            "[LOOM-debug] GET    /server_info              --> ns::Info (3 handlers)\n"
            "[LOOM-debug] GET    /tasks                    --> ns::Tasks (3 handlers)\n");
  EXPECT_EQ(lines.find("[WARNING] Running"), lines.rfind("[WARNING] Running"));
}

// A path decodes escape by escape: each '%' starts two hexadecimal digits, of either case, or the
// path can't be read. Checking and decoding agree.
TEST(RequestTarget, PathDecodesOnlyWholeEscapes) {
  struct Case {
    std::string_view raw;
    std::optional<std::string> decoded;
  };
  const Case cases[] = {
      {"/a", "/a"},           {"/%41%2f%2F", "/A//"}, {"/%e2%82%AC", "/\xe2\x82\xac"},
      {"/a+b", "/a+b"},       {"/%5G", std::nullopt}, {"/%G5", std::nullopt},
      {"/%5", std::nullopt},  {"/%", std::nullopt},   {"/%%41", std::nullopt},
      {"/a%4", std::nullopt}, {"/%zz", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.raw));
    std::string decoded;
    const bool readable = PercentDecodePath(c.raw, decoded);
    EXPECT_EQ(readable, c.decoded.has_value());
    EXPECT_EQ(IsPercentDecodable(c.raw), c.decoded.has_value());
    if (c.decoded) {
      EXPECT_EQ(decoded, *c.decoded);
    }
  }
}

// An authority is a Host value: a reg-name's escapes are whole, and an IPv6 literal is judged by
// every byte it holds, up to the longest form (IPv4-mapped, 45 characters).
TEST(RequestTarget, AuthorityIsHeldToTheHostRule) {
  struct Case {
    std::string_view authority;
    bool valid;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"a%5f", true},
      {"a%5G", false},
      {"a%G5", false},
      {"[::1]:80", true},
      {"[0000:0000:0000:00:0:ffff:255.255.255.255]", true},
      {"[0000:0000:0000:0000:0000:ffff:255.255.255.255]:8088", true},
      {"[00000:0000:0000:0000:0000:ffff:255.255.255.255]", false},
      {"[::\0]"sv, false},
      {"[::\0\0`@\0\x85\xa7\xde]:"sv, false},
      {"[::1\0]"sv, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.authority)));
    EXPECT_EQ(IsValidHost(c.authority), c.valid);
    TargetParts parts;
    EXPECT_EQ(SplitTarget("http://" + std::string(c.authority) + "/x", parts), c.valid);
  }
  // Without brackets too, as some clients write the Host field.
  EXPECT_TRUE(IsValidHost("0000:0000:0000:0000:0000:ffff:255.255.255.255"));
  EXPECT_TRUE(IsValidHost("0000:0000:0000:0000:0000:ffff:255.255.255.255:8088"));
  EXPECT_FALSE(IsValidHost("::\0"sv));
}

}  // namespace
}  // namespace tallyloom::server
