// Store failures seen from outside: the API-key layer answers 500 without the store's text and
// logs it; the listing answers 500 with it. Each test breaks a store of its own.
#include <gtest/gtest.h>

#include "api_server.h"
#include "json_expect.h"

namespace ovx::e2e {
namespace {

TEST(E2eStoreFailureTest, UnreadableTierFailsLookupAndListing) {
  auto server = ApiServer::start();
  ASSERT_TRUE(server);
  auto issued = server->issue_key();
  ASSERT_TRUE(issued);
  server->store().set_tier_code(issued->id, 5);

  expect_error(server->with_key(issued->key, "GET", "/audit"), 500, "internal_error", "Database error");
  EXPECT_EQ(server->store().usage_today(issued->id), 0);
  EXPECT_FALSE(server->store().last_used_at(issued->id)) << "a failed lookup stamps nothing";

  const HttpResponse listing = server->admin("GET");
  EXPECT_EQ(listing.status, 500);
  expect_json_headers(listing);
  const auto doc = parse_json(listing.body);
  EXPECT_EQ(member_names(doc), (std::vector<std::string>{"error", "message"}));
  EXPECT_EQ(std::string(doc["error"].GetString()), "db_error");
  const std::string message = doc["message"].GetString();
  EXPECT_TRUE(message.starts_with("Failed to list API keys: ")) << message;
  EXPECT_NE(message.find("invalid value 5 for enum ApiTier"), std::string::npos) << message;

  const std::string out = server->process().stdout_text();
  EXPECT_NE(out.find("ERROR ovx_api::auth: DB error validating API key: "), std::string::npos) << out;
  EXPECT_NE(out.find("Status code: 500 Internal Server Error"), std::string::npos) << out;
}

// Counting fails after the lookup succeeded: the key's time of use is already recorded.
TEST(E2eStoreFailureTest, FailedCountAnswers500AfterStampingTheKey) {
  auto server = ApiServer::start();
  ASSERT_TRUE(server);
  auto issued = server->issue_key();
  ASSERT_TRUE(issued);
  server->store().drop_usage_table();

  expect_error(server->with_key(issued->key, "GET", "/nonexistent"), 500, "internal_error", "Rate limit check failed");
  EXPECT_TRUE(server->store().last_used_at(issued->id));
  const std::string out = server->process().stdout_text();
  EXPECT_NE(out.find("ERROR ovx_api::auth: DB error checking usage: "), std::string::npos) << out;
  EXPECT_EQ(server->call("GET", "/status").status, 200) << "the server goes on serving";
}

}  // namespace
}  // namespace ovx::e2e
