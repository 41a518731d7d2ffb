// Connections that hold the server (idle, silent, trickling) cannot lock other clients out or
// starve the store of descriptors. The server runs under a low descriptor limit of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "api_server.h"

namespace ovx::e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kDescriptors = 64;

class E2eConnectionLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = free_port();
    dir_.write("config.toml",
               "[server]\nhost = \"127.0.0.1\"\nport = " + std::to_string(port_) +
                   "\nhead_timeout_ms = 1500\n\n[database]\npath = \"ovx_api.db\"\n"
                   "[rate_limit]\nfree_rpm = 10\npro_rpm = 100\nenterprise_rpm = 1000\n"
                   "free_daily = 100\npro_daily = 10000\nenterprise_daily = 100000\n"
                   "[auth]\nmaster_key = \"" + std::string(kMasterKey) + "\"\n");
    process_ = std::make_unique<ServerProcess>(dir_, std::vector<std::string>{"NO_COLOR=1"}, kDescriptors);
    ASSERT_TRUE(process_->wait_until_listening("127.0.0.1", port_)) << process_->stderr_text();
  }

  HttpResponse call(std::string_view method, std::string_view target, const Headers& headers = {},
                    std::string_view body = {}) {
    return round_trip(port_, raw_request(method, target, headers, body));
  }

  // The store still opens its files: listing keys needs a fresh descriptor or a pooled one.
  void expect_served_with_store() {
    EXPECT_EQ(call("GET", "/status").status, 200);
    const HttpResponse r = call("GET", "/admin/keys", {{"x-master-key", std::string(kMasterKey)}});
    EXPECT_EQ(r.status, 200) << r.body;
  }

  ScratchDir dir_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> process_;
};

// More kept-alive connections than descriptors: the oldest idle ones give way to new clients.
TEST_F(E2eConnectionLimitTest, IdleConnectionsGiveWayToNewClients) {
  std::vector<HttpConnection> idle;
  for (int i = 0; i < 100; ++i) {
    idle.emplace_back(port_);
    ASSERT_TRUE(idle.back().connected());
    // Some are shed at once when the next arrives; they just see the end of the stream.
    if (idle.back().send(raw_request("GET", "/status"))) (void)idle.back().read_response();
  }
  expect_served_with_store();
  // The newest kept-alive connection is still served.
  ASSERT_TRUE(idle.back().send(raw_request("GET", "/status")));
  auto r = idle.back().read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(process_->stdout_text().find("unable to open"), std::string::npos);
}

// Connections that never finish their head cannot be shed, so new ones are closed at once
// while the cap is reached; the head deadline frees the places, and the store never runs out.
TEST_F(E2eConnectionLimitTest, SilentAndTricklingConnectionsAreBoundedByTheHeadDeadline) {
  std::vector<HttpConnection> holders;
  for (int i = 0; i < 100; ++i) {
    holders.emplace_back(port_);
    if (i % 2 == 0) (void)holders.back().send("GET /status HTTP/1.1\r\n");
  }
  const auto start = Clock::now();
  for (int round = 0; round < 10; ++round) {
    std::this_thread::sleep_for(200ms);
    for (std::size_t i = 0; i < holders.size(); i += 2) (void)holders[i].send("x");
  }
  for (auto& c : holders) EXPECT_TRUE(c.peer_closed());
  EXPECT_LT(Clock::now() - start, 1500ms + 1500ms);
  expect_served_with_store();
  EXPECT_EQ(process_->stdout_text().find("unable to open"), std::string::npos);
  EXPECT_TRUE(process_->running());
}

}  // namespace
}  // namespace ovx::e2e
