// The snapshot failing for a while under load, through the query seam: every request is
// answered 500 while the outage lasts, on every connection at once, and 200 right after.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/testing/fake_system.h"
#include "tests/testing/http_test_client.h"
#include "tests/testing/running_server.h"

namespace tallyloom::test {
namespace {

constexpr int kConnections = 8;
constexpr int kRequestsEach = 25;
constexpr std::string_view kGet = "GET /server_info HTTP/1.1\r\nHost: n\r\n\r\n";

// Each connection sends its requests one after another and notes every status it gets.
std::vector<int> Statuses(TestClient& client, int count) {
  std::vector<int> statuses;
  for (int i = 0; i < count; ++i) {
    if (!client.Send(kGet)) break;
    const auto answer = client.Read();
    if (!answer) break;
    statuses.push_back(answer->status);
  }
  return statuses;
}

TEST(SnapshotOutage, EveryRequestIs500WhileItLastsAnd200RightAfter) {
  auto failing = std::make_shared<std::atomic<bool>>(true);
  server::SystemQueries queries = FakeSystem();
  auto disk = queries.disk_total_bytes;
  queries.disk_total_bytes = [failing, disk](const char* path) -> std::optional<std::uint64_t> {
    if (failing->load()) return std::nullopt;
    return disk(path);
  };
  RunningServer server(std::move(queries));

  std::vector<std::unique_ptr<TestClient>> clients;
  for (int c = 0; c < kConnections; ++c) {
    clients.push_back(std::make_unique<TestClient>(server.port()));
    ASSERT_TRUE(clients.back()->connected());
  }
  std::vector<std::vector<int>> during(kConnections);
  {
    std::vector<std::thread> threads;
    for (int c = 0; c < kConnections; ++c) {
      threads.emplace_back([&, c] { during[c] = Statuses(*clients[c], kRequestsEach); });
    }
    for (std::thread& t : threads) t.join();
  }
  for (int c = 0; c < kConnections; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(during[c], std::vector<int>(kRequestsEach, 500));
  }

  failing->store(false);
  for (auto& client : clients) EXPECT_EQ(Statuses(*client, 1), std::vector<int>{200});

  // One whole report per failed request, each in its own write; one access-log line each.
  const auto reports = server.console().err_writes();
  EXPECT_EQ(reports.size(), static_cast<std::size_t>(kConnections * kRequestsEach));
  for (const std::string& report : reports) {
    ASSERT_EQ(report.rfind("\n\n\x1b[31m", 0), 0u) << report;
    ASSERT_NE(report.find("panic recovered:\n"), std::string::npos) << report;
    ASSERT_EQ(report.substr(report.size() - 5), "\x1b[0m\n") << report;
  }
  std::size_t lines_500 = 0;
  for (const std::string& line : server.AccessLines()) {
    if (line.find("| 500 |") != std::string::npos) ++lines_500;
  }
  EXPECT_EQ(lines_500, reports.size());
}

}  // namespace
}  // namespace tallyloom::test
