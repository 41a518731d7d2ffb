// The router's own answers over real HTTP: public endpoints, unmatched paths, methods a route
// does not serve, CORS headers and which of these requests count against a key's quota.
#include <gtest/gtest.h>

#include <algorithm>

#include "api_server.h"
#include "json_expect.h"

namespace ovx::e2e {
namespace {

const std::string kStatusBody =
    R"({"status":"healthy","version":"0.1.0","uptime_seconds":0,"ovx_system":"OrvaneSecurityTessary v0.1.0"})";

const std::string kDocsBody =
    "{\"authentication\":{\"alt_header\":\"Authorization: Bearer <key>\",\"header\":\"x-api-key\","
    "\"key_format\":\"ovx_live_xxxxx or ovx_test_xxxxx\",\"type\":\"API Key\"},"
    "\"description\":\"Quantum-safe cryptographic API \xE2\x80\x94 ML-KEM-768 + X25519 hybrid key "
    "exchange, AES-256-GCM encryption, 9-level Tessary security\","
    "\"endpoints\":{\"GET  /admin/keys\":\"List all API keys (master key required)\","
    "\"GET  /audit\":\"Security audit report\",\"GET  /docs\":\"This documentation\","
    "\"GET  /status\":\"Health check\",\"POST /admin/keys\":\"Create new API key (master key required)\","
    "\"POST /decrypt\":\"Decrypt data\",\"POST /encrypt\":\"Encrypt data (binary/qubit/qutrit layers)\","
    "\"POST /keys/generate\":\"Generate quantum-safe key pairs\"},"
    "\"name\":\"OVX Quantum Security API\","
    "\"tiers\":{\"enterprise\":{\"daily_limit\":\"unlimited\",\"rpm\":1000},"
    "\"free\":{\"daily_limit\":100,\"rpm\":10},\"pro\":{\"daily_limit\":10000,\"rpm\":100}},"
    "\"version\":\"0.1.0\"}";

const std::vector<std::string> kVary = {"origin", "access-control-request-method",
                                        "access-control-request-headers"};

class E2eRouterTest : public SharedServerTest {};

TEST_F(E2eRouterTest, PublicEndpointsAnswerExactBodiesWithoutKey) {
  // The query string plays no part in matching.
  for (const auto& [path, body] : {std::pair{"/status", kStatusBody}, std::pair{"/docs", kDocsBody},
                                   std::pair{"/status?verbose=1", kStatusBody}}) {
    SCOPED_TRACE(path);
    for (int round = 0; round < 2; ++round) {  // built from constants: the same bytes every time
      const HttpResponse r = server().call("GET", path);
      EXPECT_EQ(r.status, 200);
      expect_json_headers(r);
      EXPECT_EQ(r.header_list("vary"), kVary);
      EXPECT_EQ(r.body, body);
    }
  }
}

// HTTP/1.1 servers must accept a target in absolute form (RFC 9112, 3.2.2); its path is what
// the route table matches.
// Fault in the server (kept failing on purpose): the whole target "http://host:port/status" is
// matched as the path, so the request falls to the unmatched-path answer (401 without a key)
// instead of GET /status.
TEST_F(E2eRouterTest, AbsoluteFormTargetIsRoutedByItsPath) {
  const std::string authority = "http://127.0.0.1:" + std::to_string(server().port());
  const HttpResponse r = server().call("GET", authority + "/status?x=1");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, kStatusBody);
}

// HEAD runs the GET handler and sends its headers without the body: the GET pipelined behind
// it is parsed correctly only when no body bytes followed the HEAD answer.
TEST_F(E2eRouterTest, HeadStatusSendsHeadersWithoutBody) {
  HttpConnection c(server().port());
  ASSERT_TRUE(c.send(raw_request("HEAD", "/status") + raw_request("GET", "/status")));
  auto head = c.read_response(/*head_request=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  expect_json_headers(*head);
  EXPECT_EQ(head->header("content-length"), std::to_string(kStatusBody.size()));
  auto get = c.read_response();
  ASSERT_TRUE(get) << "bytes after the HEAD answer: " << c.unread();
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, kStatusBody);
}

TEST_F(E2eRouterTest, PublicRouteRefusesOtherMethodsWithoutKey) {
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "FOO"}) {
    SCOPED_TRACE(method);
    const HttpResponse r = server().call(method, "/status");
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("allow"), "GET,HEAD");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  }
}

// Unmatched paths belong to the protected group: refused without a key, 404 (and counted)
// with one. Trailing slashes, other letter cases and the bare admin prefix are unmatched.
TEST_F(E2eRouterTest, UnmatchedPathsNeedAKeyAndCountAgainstIt) {
  auto issued = server().issue_key();
  ASSERT_TRUE(issued);
  const auto store = server().store();
  std::int64_t expected_count = 0;
  for (const char* path : {"/nonexistent", "/status/", "/STATUS", "/admin", "/admin/", "/admin/keys/"}) {
    SCOPED_TRACE(path);
    const HttpResponse refused = server().call("GET", path);
    EXPECT_EQ(refused.status, 401);
    expect_json_headers(refused);
    EXPECT_EQ(refused.body, kMissingKeyBody);

    const HttpResponse not_found = server().with_key(issued->key, "GET", path);
    ++expected_count;
    EXPECT_EQ(not_found.status, 404);
    EXPECT_EQ(not_found.body, "");
    EXPECT_EQ(not_found.header("access-control-allow-origin"), "*");
    EXPECT_EQ(store.usage_today(issued->id), expected_count);
  }
}

TEST_F(E2eRouterTest, OptionsIsAnsweredByCorsLayerBeforeAnyGuard) {
  auto issued = server().issue_key();
  ASSERT_TRUE(issued);
  for (const char* path : {"/encrypt", "/nonexistent", "/admin/keys", "/status"}) {
    SCOPED_TRACE(path);
    const HttpResponse r =
        server().call("OPTIONS", path,
                      {{"x-api-key", issued->key},
                       {"origin", "http://example.test"},
                       {"access-control-request-method", "POST"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("access-control-allow-methods"), "*");
    EXPECT_EQ(r.header("access-control-allow-headers"), "*");
    EXPECT_EQ(r.header_list("vary"), kVary);
    EXPECT_EQ(r.count("access-control-allow-credentials"), 0u);
    EXPECT_EQ(r.count("access-control-max-age"), 0u);
    EXPECT_EQ(r.count("access-control-expose-headers"), 0u);
  }
  EXPECT_EQ(server().store().usage_today(issued->id), 0) << "OPTIONS must not be counted";
}

TEST_F(E2eRouterTest, ProtectedRouteWithOtherMethodIsCounted405) {
  auto issued = server().issue_key();
  ASSERT_TRUE(issued);
  EXPECT_EQ(server().call("GET", "/encrypt").status, 401);
  const HttpResponse r = server().with_key(issued->key, "GET", "/encrypt");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("allow"), "POST");
  EXPECT_EQ(server().store().usage_today(issued->id), 1);
}

TEST_F(E2eRouterTest, AdminRouteWithOtherMethodNeedsMasterKeyFirst) {
  const HttpResponse refused = server().call("DELETE", "/admin/keys");
  EXPECT_EQ(refused.status, 403);
  expect_json_headers(refused);
  EXPECT_EQ(refused.body, kForbiddenBody);

  const HttpResponse r = server().call("DELETE", "/admin/keys", {{"x-master-key", std::string(kMasterKey)}});
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "");
  auto allow = r.header_list("allow");
  std::sort(allow.begin(), allow.end());
  EXPECT_EQ(allow, (std::vector<std::string>{"GET", "HEAD", "POST"}));
}

// Whatever answers (guard, handler, body rules), a JSON answer carries the CORS origin.
TEST_F(E2eRouterTest, EveryJsonAnswerCarriesCorsOrigin) {
  auto issued = server().issue_key();
  ASSERT_TRUE(issued);
  const Headers json = {{"content-type", "application/json"}, {"x-api-key", issued->key}};
  const struct {
    const char* method;
    const char* path;
    Headers headers;
    std::string body;
    int status;
  } cases[] = {
      {"GET", "/audit", {{"x-api-key", "nope"}}, "", 401},
      {"GET", "/audit", {{"x-api-key", "ovx_unknown"}}, "", 401},
      {"GET", "/admin/keys", {}, "", 403},
      {"GET", "/admin/keys", {{"x-master-key", std::string(kMasterKey)}}, "", 200},
      {"POST", "/encrypt", json, R"({"data":"!"})", 400},
      {"POST", "/encrypt", json, R"({"data":"aGk="})", 200},
      {"POST", "/keys/generate", json, R"({"key_type":"rsa"})", 400},
      {"GET", "/audit", {{"x-api-key", issued->key}}, "", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    const HttpResponse r = server().call(c.method, c.path, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    expect_json_headers(r);
    EXPECT_EQ(r.header_list("vary"), kVary);
  }
}

}  // namespace
}  // namespace ovx::e2e
