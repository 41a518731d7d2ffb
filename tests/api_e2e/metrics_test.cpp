// The Prometheus listener: off unless configured, valid text exposition (checked by promtool),
// counters that move by exactly the requests made, health probes left out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <unistd.h>

#include "api_server.h"

namespace ovx::e2e {
namespace {

// The value of the sample whose name and labels are exactly `series`; 0 when it is absent
// (counters appear with their first event).
double sample(const std::string& text, const std::string& series) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ') {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return 0;
}

std::string find_promtool() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/promtool";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

class E2eMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    metrics_port_ = free_port();
    server_ = ApiServer::start({"OVX_METRICS_ADDR=127.0.0.1:" + std::to_string(metrics_port_)});
    ASSERT_TRUE(server_);
    ASSERT_TRUE(server_->process().wait_until_listening("127.0.0.1", metrics_port_));
  }

  std::string scrape() const {
    const HttpResponse r = round_trip(metrics_port_, raw_request("GET", "/metrics"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    return r.body;
  }

  int metrics_port_ = 0;
  std::unique_ptr<ApiServer> server_;
};

TEST_F(E2eMetricsTest, ExpositionPassesPromtool) {
  const std::string promtool = find_promtool();
  if (promtool.empty()) {
    if (std::getenv("OVX_REQUIRE_PROMTOOL") != nullptr) FAIL() << "promtool is required but not found";
    GTEST_SKIP() << "promtool not found (Debian package prometheus); set OVX_REQUIRE_PROMTOOL=1 to require it";
  }
  // Every family with samples: requests, refusals, store batches.
  const auto issued = server_->issue_key("free");
  ASSERT_TRUE(issued);
  server_->with_key(issued->key, "GET", "/nonexistent");
  server_->call("GET", "/status");
  server_->call("GET", "/audit");
  const std::string text = scrape();
  for (const char* family : {"ovx_build_info", "ovx_http_requests_total", "ovx_http_request_duration_seconds_bucket",
                             "ovx_http_open_connections", "ovx_auth_failures_total", "ovx_quota_refusals_total",
                             "ovx_store_batches_total", "ovx_store_batch_size_bucket",
                             "ovx_store_commit_duration_seconds_bucket", "process_cpu_seconds_total",
                             "process_resident_memory_bytes", "process_open_fds",
                             "ovx_memory_in_flight_bytes", "ovx_memory_refusals_total",
                             "ovx_worker_jobs", "ovx_worker_abandoned_total"}) {
    EXPECT_NE(text.find(std::string("\n") + family), std::string::npos) << family;
  }
  const std::string file = server_->dir().file("scrape.txt");
  std::ofstream(file) << text;
  const std::string command = promtool + " check metrics < " + file + " > " + file + ".out 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream report(file + ".out");
  const std::string output((std::istreambuf_iterator<char>(report)), std::istreambuf_iterator<char>());
  EXPECT_EQ(status, 0) << output << "\n" << text;
}

TEST_F(E2eMetricsTest, CountersRiseByExactlyTheRequestsMade) {
  const std::string status_200 = R"(ovx_http_requests_total{group="public",route="/status",status="200"})";
  const std::string unmatched_401 = R"(ovx_http_requests_total{group="protected",route="unmatched",status="401"})";
  const std::string missing_key = R"(ovx_auth_failures_total{kind="missing_key"})";
  const std::string latency_count = R"(ovx_http_request_duration_seconds_count{route="/status"})";
  const std::string before = scrape();

  constexpr int kStatus = 7, kUnmatched = 3, kProbes = 4;
  for (int i = 0; i < kStatus; ++i) ASSERT_EQ(server_->call("GET", "/status").status, 200);
  for (int i = 0; i < kUnmatched; ++i) ASSERT_EQ(server_->call("GET", "/no/such/path").status, 401);
  for (int i = 0; i < kProbes; ++i) {
    ASSERT_EQ(server_->call("GET", "/health/live").status, 200);
    ASSERT_EQ(server_->call("GET", "/health/ready").status, 200);
  }
  const std::string after = scrape();

  EXPECT_EQ(sample(after, status_200) - sample(before, status_200), kStatus);
  EXPECT_EQ(sample(after, latency_count) - sample(before, latency_count), kStatus);
  EXPECT_EQ(sample(after, unmatched_401) - sample(before, unmatched_401), kUnmatched);
  EXPECT_EQ(sample(after, missing_key) - sample(before, missing_key), kUnmatched);
  EXPECT_EQ(after.find("/health/"), std::string::npos) << "probes are not counted";
}

TEST_F(E2eMetricsTest, OnlyMetricsIsServedAndTheApiListenerDoesNotServeIt) {
  EXPECT_EQ(round_trip(metrics_port_, raw_request("GET", "/status")).status, 404);
  EXPECT_EQ(round_trip(metrics_port_, raw_request("POST", "/metrics")).status, 404);
  EXPECT_EQ(server_->call("GET", "/metrics").status, 401);
}

TEST(E2eMetricsOffTest, NoListenerWithoutAnAddressAndABadAddressStopsStartup) {
  ScratchDir dir;
  const int port = free_port();
  const CompletedRun run = run_to_exit(
      dir, {"OVX_HOST=127.0.0.1", "OVX_PORT=" + std::to_string(port), "OVX_METRICS_ADDR=localhost:9464"});
  EXPECT_EQ(run.status, std::optional<int>(1));
  EXPECT_NE(run.err.find("Invalid metrics address"), std::string::npos) << run.err;

  auto server = ApiServer::start();
  ASSERT_TRUE(server);
  EXPECT_EQ(server->process().stdout_text().find("Metrics at"), std::string::npos);
}

}  // namespace
}  // namespace ovx::e2e
