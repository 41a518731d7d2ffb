// Stopping the server with SIGTERM or SIGINT: requests in flight get whole answers, idle
// connections are closed, new ones refused, every answered request is in the store, and the
// process exits 0; past the grace period it closes what is left and exits 1; a second signal
// ends it at once.
#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

#include "api_server.h"
#include "json_expect.h"

namespace ovx::e2e {
namespace {

// A complete config.toml on 127.0.0.1 with the given grace period.
std::string config_with_grace(int port, int grace_seconds) {
  return "[server]\nhost = \"127.0.0.1\"\nport = " + std::to_string(port) +
         "\nshutdown_grace_seconds = " + std::to_string(grace_seconds) +
         "\n[database]\npath = \"ovx_api.db\"\n[rate_limit]\nfree_rpm = 10\npro_rpm = 100\n"
         "enterprise_rpm = 1000\nfree_daily = 100\npro_daily = 10000\nenterprise_daily = 0\n"
         "[auth]\nmaster_key = \"a-master-key-of-some-length\"\n";
}

// The head of a request whose body follows later.
std::string head_of(std::string_view method, std::string_view target, const Headers& headers,
                    std::size_t body_length) {
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  return text + "content-length: " + std::to_string(body_length) + "\r\n\r\n";
}

bool refuses_connections(int port) {
  HttpConnection probe(port, "127.0.0.1", std::chrono::milliseconds(500));
  return !probe.connected();
}

TEST(E2eGracefulStopTest, RequestsInFlightAreAnsweredAndTheStopExitsZero) {
  for (const int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(number == SIGTERM ? "SIGTERM" : "SIGINT");
    auto server = ApiServer::start({"OVX_LOG=ovx_api=info"});
    ASSERT_TRUE(server);
    const auto issued = server->issue_key("enterprise");
    ASSERT_TRUE(issued);
    const std::int64_t counted_before = server->store().usage_today(issued->id);

    // A slow 1 MiB upload: its head and a first part of the body are in before the signal.
    const std::string body = R"({"data":")" + std::string(1 << 20, 'A') + "\"}";
    HttpConnection upload(server->port());
    ASSERT_TRUE(upload.send(head_of("POST", "/encrypt",
                                    {{"x-api-key", issued->key}, {"content-type", "application/json"}},
                                    body.size())));
    ASSERT_TRUE(upload.send(std::string_view(body).substr(0, 64 * 1024)));
    // A request being read: half of its head is in.
    HttpConnection reading(server->port());
    ASSERT_TRUE(reading.send("GET /health/ready HTTP/1.1\r\n"));
    // An idle keep-alive connection, after one answered request.
    HttpConnection idle(server->port());
    ASSERT_TRUE(idle.send(raw_request("GET", "/status")));
    ASSERT_EQ(idle.read_response()->status, 200);
    std::this_thread::sleep_for(200ms);  // the upload's guard has run and its body is being read

    server->process().signal(number);
    ASSERT_TRUE(server->process().wait_for_stdout("graceful stop started", 5s));
    EXPECT_TRUE(idle.peer_closed());
    EXPECT_TRUE(refuses_connections(server->port()));

    ASSERT_TRUE(reading.send("Host: t\r\n\r\n"));
    const auto ready = reading.read_response();
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 503);
    EXPECT_EQ(ready->header("connection"), "close");
    EXPECT_STREQ(parse_json(ready->body)["error"].GetString(), "not_ready");

    // The rest of the upload trickles in.
    for (std::size_t sent = 64 * 1024; sent < body.size(); sent += 128 * 1024) {
      ASSERT_TRUE(upload.send(std::string_view(body).substr(sent, 128 * 1024)));
      std::this_thread::sleep_for(20ms);
    }
    const auto encrypted = upload.read_response();
    ASSERT_TRUE(encrypted);
    EXPECT_EQ(encrypted->status, 200) << encrypted->body.substr(0, 200);
    EXPECT_EQ(encrypted->header("connection"), "close");
    EXPECT_TRUE(parse_json(encrypted->body).HasMember("ciphertext"));

    EXPECT_EQ(server->process().wait_for_exit(10s), std::optional<int>(0));
    const std::string out = server->process().stdout_text();
    EXPECT_NE(out.find("graceful stop started signal=" + std::string(number == SIGTERM ? "SIGTERM" : "SIGINT") +
                       " connections=3 in_flight=1 reading=1 idle_closed=1"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("graceful stop finished answered=2 idle_closed=1 forced_closed=0"), std::string::npos)
        << out;
    // The upload was counted, and the count is in the file.
    EXPECT_EQ(server->store().usage_today(issued->id), counted_before + 1);
  }
}

// A request that never completes holds the stop until the grace period ends.
TEST(E2eGracefulStopTest, PastTheGracePeriodConnectionsAreClosedAndTheExitIsOne) {
  ScratchDir dir;
  const int port = free_port();
  dir.write("config.toml", config_with_grace(port, 1));
  ServerProcess process(dir, {"NO_COLOR=1"});
  ASSERT_TRUE(process.wait_until_listening("127.0.0.1", port)) << process.stderr_text();
  HttpConnection stuck(port);
  ASSERT_TRUE(stuck.send("GET /status HTTP/1.1\r\n"));
  std::this_thread::sleep_for(100ms);

  const auto started = std::chrono::steady_clock::now();
  process.signal(SIGTERM);
  EXPECT_EQ(process.wait_for_exit(5s), std::optional<int>(1));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 900ms);
  EXPECT_TRUE(stuck.peer_closed());
  EXPECT_NE(process.stdout_text().find("graceful stop ran out of time answered=0 idle_closed=0 forced_closed=1"),
            std::string::npos)
      << process.stdout_text();
}

TEST(E2eGracefulStopTest, SecondSignalEndsTheProcessAtOnce) {
  ScratchDir dir;
  const int port = free_port();
  dir.write("config.toml", config_with_grace(port, 60));
  ServerProcess process(dir, {"NO_COLOR=1"});
  ASSERT_TRUE(process.wait_until_listening("127.0.0.1", port)) << process.stderr_text();
  HttpConnection stuck(port);
  ASSERT_TRUE(stuck.send("GET /status HTTP/1.1\r\n"));
  std::this_thread::sleep_for(100ms);

  process.signal(SIGTERM);
  ASSERT_TRUE(process.wait_for_stdout("graceful stop started", 5s));
  EXPECT_TRUE(process.running());
  process.signal(SIGINT);
  EXPECT_EQ(process.wait_for_exit(2s), std::optional<int>(1));
  EXPECT_NE(process.stdout_text().find("second signal"), std::string::npos);
}

}  // namespace
}  // namespace ovx::e2e
