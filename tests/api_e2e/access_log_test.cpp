// The access log: off by default; with ovx_access=info one line per request with its fields;
// health probes only at DEBUG.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "api_server.h"

namespace ovx::e2e {
namespace {

std::vector<std::string> access_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.find(" ovx_access: ") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

TEST(E2eAccessLogTest, OffByDefault) {
  auto server = ApiServer::start();
  ASSERT_TRUE(server);
  ASSERT_EQ(server->call("GET", "/status").status, 200);
  std::this_thread::sleep_for(100ms);  // a line would be out by now
  EXPECT_TRUE(access_lines(server->process().stdout_text()).empty());
}

TEST(E2eAccessLogTest, OneLinePerRequestWithItsFields) {
  auto server = ApiServer::start({"OVX_LOG=ovx_api=info,ovx_access=info"});
  ASSERT_TRUE(server);
  const auto issued = server->issue_key("enterprise");
  ASSERT_TRUE(issued);
  const std::string body = R"({"data":"!!"})";
  const HttpResponse refused = server->with_key(issued->key, "POST", "/encrypt", body);
  ASSERT_EQ(refused.status / 100, 4);
  ASSERT_EQ(server->call("GET", "/health/live").status, 200);
  ASSERT_EQ(server->call("GET", "/status?x=1").status, 200);
  ASSERT_TRUE(server->process().wait_for_stdout("path=/status status=200"));

  const std::vector<std::string> lines = access_lines(server->process().stdout_text());
  ASSERT_EQ(lines.size(), 3u) << server->process().stdout_text();  // admin, encrypt, status
  EXPECT_NE(lines[0].find("INFO ovx_access: request method=POST path=/admin/keys status=201 error=- key_id=-"),
            std::string::npos) << lines[0];
  const std::regex encrypt_line(
      "INFO ovx_access: request method=POST path=/encrypt status=" + std::to_string(refused.status) +
      " error=[a-z0-9_]+ key_id=" + std::to_string(issued->id) + " latency_ms=[0-9]+\\.[0-9]{3} bytes_in=([0-9]+)"
      " bytes_out=([0-9]+) client=127\\.0\\.0\\.1:[0-9]+ request_id=([^ ]+)$");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(lines[1], m, encrypt_line)) << lines[1];
  EXPECT_GT(std::stoul(m[1]), body.size());
  EXPECT_GT(std::stoul(m[2]), refused.body.size());
  EXPECT_EQ(refused.header("x-request-id"), std::string(m[3]));
  EXPECT_NE(lines[1].find("error=" + std::string(refused.body.substr(10, refused.body.find('"', 10) - 10))),
            std::string::npos) << lines[1] << " " << refused.body;
  EXPECT_NE(lines[2].find("method=GET path=/status status=200 error=- key_id=-"), std::string::npos) << lines[2];
}

TEST(E2eAccessLogTest, HealthProbesAtDebugOnly) {
  auto server = ApiServer::start({"OVX_LOG=ovx_api=info,ovx_access=debug"});
  ASSERT_TRUE(server);
  ASSERT_EQ(server->call("GET", "/health/ready").status, 200);
  ASSERT_EQ(server->call("GET", "/status").status, 200);
  ASSERT_TRUE(server->process().wait_for_stdout("path=/status status=200"));
  const std::vector<std::string> lines = access_lines(server->process().stdout_text());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("DEBUG ovx_access: request method=GET path=/health/ready status=200"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("INFO ovx_access: request method=GET path=/status"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace ovx::e2e
