// The master-key guard and the admin key endpoints over HTTP.
#include <gtest/gtest.h>

#include <regex>

#include "api_server.h"
#include "json_expect.h"

namespace ovx::e2e {
namespace {

class E2eAdminTest : public SharedServerTest {};

TEST_F(E2eAdminTest, GuardRefusesAnythingButTheExactMasterKey) {
  auto issued = server().issue_key();
  ASSERT_TRUE(issued);
  const std::string body = R"({"name":"n","tier":"free"})";
  const struct {
    const char* name;
    Headers headers;
  } cases[] = {
      {"no header", {}},
      {"wrong key", {{"x-master-key", "wrong"}}},
      // HTTP strips whitespace around a field value, so a bare trailing space never reaches the
      // guard; a space inside the value does.
      {"right key, a space and more", {{"x-master-key", std::string(kMasterKey) + " x"}}},
      {"a space inside the key", {{"x-master-key", "e2e-master key"}}},
      {"non-ASCII byte", {{"x-master-key", std::string(kMasterKey) + "\xC3\xA9"}}},
      {"other letter case", {{"x-master-key", "E2E-MASTER-KEY"}}},
      {"prefix of the key", {{"x-master-key", std::string(kMasterKey).substr(0, 5)}}},
      {"API key instead", {{"x-api-key", issued->key}}},
      {"API key as bearer", {{"authorization", "Bearer " + issued->key}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* method : {"GET", "POST"}) {
      Headers headers = c.headers;
      headers.emplace_back("content-type", "application/json");
      const HttpResponse r = server().call(method, "/admin/keys", headers, method == std::string("POST") ? body : "");
      EXPECT_EQ(r.status, 403);
      expect_json_headers(r);
      EXPECT_EQ(r.body, kForbiddenBody);
    }
  }
  // The body is not looked at before the guard: not even JSON gets the same refusal.
  EXPECT_EQ(server().call("POST", "/admin/keys", {{"content-type", "text/plain"}}, "{").body, kForbiddenBody);
}

TEST(E2eAdminEmptyMasterKeyTest, NoHeaderValueOpensTheAdminGroup) {
  auto server = ApiServer::start({}, /*master_key=*/"");
  ASSERT_TRUE(server);
  for (const Headers& headers : {Headers{}, Headers{{"x-master-key", ""}}, Headers{{"x-master-key", " "}}}) {
    const HttpResponse r = server->call("GET", "/admin/keys", headers);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, kForbiddenBody);
  }
}

TEST_F(E2eAdminTest, IssuingAnswersTheKeyOnceInFixedForm) {
  const struct {
    std::string body;
    std::string key_start;
    std::string tier;
    std::string name;
  } cases[] = {
      {R"({"name":"svc","tier":"PRO"})", "ovx_live_", "pro", "svc"},
      {R"({"name":"t","tier":"free","env":"test"})", "ovx_test_", "free", "t"},
      {R"({"name":"n","tier":"free","env":null})", "ovx_live_", "free", "n"},
      {R"({"name":"","tier":"Enterprise","env":"live","extra":1})", "ovx_live_", "enterprise", ""},
      {R"({"name":"caf\u00e9 \"q\"","tier":"free"})", "ovx_live_", "free", "caf\xC3\xA9 \"q\""},
      {R"({"name":"a\tb\u0001\\\ud83d\ude00/","tier":"free"})", "ovx_live_", "free", "a\tb\x01\\\xF0\x9F\x98\x80/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const HttpResponse r = server().admin("POST", c.body);
    EXPECT_EQ(r.status, 201) << r.body;
    expect_json_headers(r);
    const auto doc = parse_json(r.body);
    EXPECT_EQ(member_names(doc), (std::vector<std::string>{"key", "prefix", "name", "tier", "created_at", "warning"}));
    const std::string key = doc["key"].GetString();
    EXPECT_TRUE(std::regex_match(key, std::regex(c.key_start + "[0-9a-f]{48}"))) << key;
    EXPECT_EQ(doc["prefix"].GetString(), key.substr(0, 12));
    EXPECT_EQ(doc["name"].GetString(), c.name);
    EXPECT_EQ(doc["tier"].GetString(), c.tier);
    expect_rfc3339_utc(doc["created_at"].GetString());
    EXPECT_EQ(doc["warning"].GetString(), std::string("\u26A0\uFE0F The full key is shown only once. Store it securely."));
    EXPECT_TRUE(server().store().id_of(key)) << "stored under its hash";
    EXPECT_EQ(server().with_key(key, "GET", "/nonexistent").status, 404) << "the issued key works";
  }
}

TEST_F(E2eAdminTest, IssuingRefusesUnknownTierBeforeUnknownEnv) {
  const struct {
    std::string body;
    std::string error;
    std::string message;
  } cases[] = {
      {R"({"name":"n","tier":"gold"})", "invalid_tier", "Unknown tier: gold"},
      {R"({"name":"n","tier":"gold","env":"prod"})", "invalid_tier", "Unknown tier: gold"},
      {R"({"name":"n","tier":" pro"})", "invalid_tier", "Unknown tier:  pro"},
      {R"({"name":"n","tier":""})", "invalid_tier", "Unknown tier: "},
      {R"({"name":"n","tier":"free","env":"LIVE"})", "invalid_env", "env must be 'live' or 'test'"},
      {R"({"name":"n","tier":"free","env":""})", "invalid_env", "env must be 'live' or 'test'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    expect_error(server().admin("POST", c.body), 400, c.error, c.message);
  }
  // Missing or mistyped members are the body rules' business (plain text 422).
  for (const auto& [body, member] : {std::pair{R"({"name":"n"})", "tier"}, std::pair{R"({"tier":"free"})", "name"},
                                     std::pair{R"({"name":null,"tier":"free"})", "name"},
                                     std::pair{R"({"name":"n","tier":"free","env":1})", "env"}}) {
    SCOPED_TRACE(body);
    const HttpResponse r = server().admin("POST", body);
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_NE(r.body.find(member), std::string::npos) << r.body;
  }
}

TEST_F(E2eAdminTest, ListingShowsRecordsNewestFirstWithoutSecrets) {
  const HttpResponse before = server().admin("GET");
  ASSERT_EQ(before.status, 200);
  const std::size_t count_before = parse_json(before.body).GetArray().Size();

  auto older = server().issue_key("pro", "older");
  auto newer = server().issue_key("enterprise", "newer");
  ASSERT_TRUE(older && newer);
  ASSERT_EQ(server().with_key(older->key, "GET", "/nonexistent").status, 404);

  const HttpResponse r = server().admin("GET");
  ASSERT_EQ(r.status, 200);
  expect_json_headers(r);
  for (const auto& secret : {older->key, newer->key, sha256_hex(older->key), sha256_hex(newer->key)}) {
    EXPECT_EQ(r.body.find(secret), std::string::npos) << "listing shows a key or its hash";
  }
  const auto doc = parse_json(r.body);
  ASSERT_TRUE(doc.IsArray());
  ASSERT_EQ(doc.GetArray().Size(), count_before + 2);
  std::int64_t previous_id = INT64_MAX;
  for (const auto& element : doc.GetArray()) {
    EXPECT_EQ(member_names(element),
              (std::vector<std::string>{"active", "created_at", "id", "last_used_at", "name", "prefix", "tier"}));
    EXPECT_LT(element["id"].GetInt64(), previous_id) << "newest first";
    previous_id = element["id"].GetInt64();
  }
  const auto& first = doc[0];
  EXPECT_EQ(first["id"].GetInt64(), newer->id);
  EXPECT_EQ(first["prefix"].GetString(), newer->prefix);
  EXPECT_EQ(first["name"].GetString(), std::string("newer"));
  EXPECT_EQ(first["tier"].GetString(), std::string("enterprise"));
  EXPECT_TRUE(first["active"].GetBool());
  EXPECT_TRUE(first["last_used_at"].IsNull());
  EXPECT_TRUE(std::regex_match(first["created_at"].GetString(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));

  const auto& second = doc[1];
  EXPECT_EQ(second["id"].GetInt64(), older->id);
  EXPECT_EQ(second["tier"].GetString(), std::string("pro"));
  ASSERT_TRUE(second["last_used_at"].IsString());
  EXPECT_TRUE(std::regex_match(second["last_used_at"].GetString(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
}

// The 201 is sent only after the key is stored durably enough to survive the process dying.
TEST(E2eAdminDurabilityTest, IssuedKeySurvivesKillRightAfterCreation) {
  auto server = ApiServer::start();
  ASSERT_TRUE(server);
  auto issued = server->issue_key("free", "durable");
  ASSERT_TRUE(issued);
  ASSERT_TRUE(server->restart());
  EXPECT_EQ(server->with_key(issued->key, "GET", "/nonexistent").status, 404);
}

}  // namespace
}  // namespace ovx::e2e
