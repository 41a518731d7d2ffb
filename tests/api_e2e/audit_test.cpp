// GET /audit over HTTP: the fixed answer shape and one trust-loop line per audit.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "api_server.h"
#include "json_expect.h"

namespace ovx::e2e {
namespace {

constexpr std::string_view kTrustLoopLine = "Self-Closing Trust Loop established successfully";

std::size_t trust_loop_lines(const std::string& out) {
  std::size_t count = 0;
  for (std::size_t at = 0; (at = out.find(kTrustLoopLine, at)) != std::string::npos; at += kTrustLoopLine.size()) {
    const bool own_line = (at == 0 || out[at - 1] == '\n') && out.compare(at + kTrustLoopLine.size(), 1, "\n") == 0;
    EXPECT_TRUE(own_line) << "the trust-loop line is not a line of its own";
    ++count;
  }
  return count;
}

class E2eAuditTest : public SharedServerTest {};

TEST_F(E2eAuditTest, AnswersTheFixedShapeAndPrintsOneTrustLoopLinePerAudit) {
  auto issued = server().issue_key();
  ASSERT_TRUE(issued);
  const std::size_t lines_before = trust_loop_lines(server().process().stdout_text());
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    const HttpResponse r = server().with_key(issued->key, "GET", "/audit");
    ASSERT_EQ(r.status, 200) << r.body;
    expect_json_headers(r);
    const auto doc = parse_json(r.body);
    EXPECT_EQ(member_names(doc),
              (std::vector<std::string>{"timestamp", "system_name", "validation_passed", "security_layers",
                                        "rotational_dualities", "triadic_closure", "quantum_safe", "algorithms"}));
    const std::string timestamp = doc["timestamp"].GetString();
    expect_rfc3339_utc(timestamp);
    // Everything but the time is fixed: the answer without it is known byte for byte.
    EXPECT_EQ(r.body,
              R"j({"timestamp":")j" + timestamp +
                  R"j(","system_name":"OrvaneSecurityTessary","validation_passed":true,"security_layers":9,)j"
                  R"j("rotational_dualities":8,"triadic_closure":true,"quantum_safe":true,"algorithms":[)j"
                  R"j("ML-KEM-768 (NIST FIPS 203)","X25519 (RFC 7748)","AES-256-GCM","ChaCha20-Poly1305",)j"
                  R"j("SHA-256/SHA-512","HKDF-SHA512"]})j");
    EXPECT_EQ(trust_loop_lines(server().process().stdout_text()), lines_before + static_cast<std::size_t>(round));
  }
  EXPECT_NE(server().process().stdout_text().find("INFO ovx_api::handlers: Security audit requested key=" +
                                                  issued->prefix),
            std::string::npos);
}

// Concurrent audits each print their line whole, never cut into another line; HEAD runs the
// audit as well and sends no body.
TEST_F(E2eAuditTest, ConcurrentAuditsPrintOneWholeLineEach) {
  auto issued = server().issue_key("enterprise");
  ASSERT_TRUE(issued);
  const std::size_t lines_before = trust_loop_lines(server().process().stdout_text());
  std::atomic<int> answered = 0;
  std::vector<std::thread> clients;
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&] {
      if (server().with_key(issued->key, "GET", "/audit").status == 200) ++answered;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered, 16);

  const HttpResponse head = server().with_key(issued->key, "HEAD", "/audit");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(trust_loop_lines(server().process().stdout_text()), lines_before + 17);
  EXPECT_EQ(server().store().usage_today(issued->id), 17);
}

TEST_F(E2eAuditTest, RefusedAuditRunsNoTrustLoop) {
  const std::size_t lines_before = trust_loop_lines(server().process().stdout_text());
  EXPECT_EQ(server().call("GET", "/audit").status, 401);
  EXPECT_EQ(server().call("POST", "/audit", {{"x-api-key", "ovx_unknown"}}).status, 401);
  EXPECT_EQ(trust_loop_lines(server().process().stdout_text()), lines_before);
}

}  // namespace
}  // namespace ovx::e2e
