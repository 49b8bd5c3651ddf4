// The router's route table, as the start-up lines show it.
#include "server/http/router.h"

#include <gtest/gtest.h>

#include <string>

#include "server/console/service_lines.h"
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

}  // namespace
}  // namespace tallyloom::server
