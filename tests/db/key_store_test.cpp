#include <regex>
#include <string>
#include <vector>

#include "db/api_key_text.h"
#include "db/utc_date.h"
#include "store_fixture.h"

namespace ovx::api::testing {
namespace {

using KeyStoreTest = StoreTest;

std::uint32_t hundred(ApiTier) { return 100; }

TEST(ApiKeyTextTest, HashIsLowercaseHexSha256) {
  EXPECT_EQ(hash_api_key("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hash_api_key(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(UtcDateTest, ZeroPadsAndUsesUtc) {
  using namespace std::chrono;
  // 2025-03-07 23:59:59 UTC and the next second.
  const system_clock::time_point last = sys_days{2025y / March / 7} + hours(23) + minutes(59) +
                                        seconds(59);
  EXPECT_EQ(utc_date_text(last), "2025-03-07");
  EXPECT_EQ(utc_date_text(last + seconds(1)), "2025-03-08");
}

TEST_F(KeyStoreTest, IssuedKeysHaveTheirFormPrefixAndHash) {
  Database db = open_store();
  for (const std::string env : {"live", "test"}) {
    SCOPED_TRACE(env);
    auto key = run_await(db.create_api_key("n-" + env, ApiTier::Enterprise, env));
    ASSERT_TRUE(key.has_value()) << key.error().describe();
    EXPECT_TRUE(std::regex_match(key.value(), std::regex("ovx_" + env + "_[0-9a-f]{48}")))
        << key.value();
    auto listed = run_await(db.list_api_keys());
    ASSERT_TRUE(listed.has_value());
    const ApiKeyRecord& newest = listed.value().front();
    EXPECT_EQ(newest.name, "n-" + env);
    EXPECT_EQ(newest.key_prefix, key.value().substr(0, 12));
    EXPECT_EQ(newest.key_hash, hash_api_key(key.value()));
    EXPECT_EQ(newest.tier, ApiTier::Enterprise);
    EXPECT_TRUE(newest.active);
    EXPECT_FALSE(newest.last_used_at.has_value());
  }
}

TEST_F(KeyStoreTest, ListingIsNewestFirstAndEmptyWhenNoKeys) {
  Database db = open_store();
  auto empty = run_await(db.list_api_keys());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty.value().empty());

  for (const char* name : {"a", "b", "c"}) {
    ASSERT_TRUE(run_await(db.create_api_key(name, ApiTier::Free, "live")).has_value());
  }
  auto listed = run_await(db.list_api_keys());
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> names;
  for (const auto& record : listed.value()) names.push_back(record.name);
  EXPECT_EQ(names, (std::vector<std::string>{"c", "b", "a"}));
}

TEST_F(KeyStoreTest, ValidateStampsUseAndReturnsTheValueFromBefore) {
  Database db = open_store();
  const std::string key = run_await(db.create_api_key("k", ApiTier::Pro, "live")).value();

  auto first = run_await(db.validate_api_key(key));
  ASSERT_TRUE(first.has_value()) << first.error().describe();
  ASSERT_TRUE(first.value().has_value());
  EXPECT_EQ(first.value()->tier, ApiTier::Pro);
  EXPECT_FALSE(first.value()->last_used_at.has_value());

  const std::string stamped = query("SELECT last_used_at FROM api_keys");
  EXPECT_NE(stamped, "NULL");
  const std::string earlier = "2001-02-03 04:05:06";
  exec("UPDATE api_keys SET last_used_at = ?", earlier);
  auto second = run_await(db.validate_api_key(key));
  ASSERT_TRUE(second.has_value() && second.value().has_value());
  EXPECT_EQ(second.value()->last_used_at, earlier);
  EXPECT_NE(query("SELECT last_used_at FROM api_keys"), earlier);
}

TEST_F(KeyStoreTest, InactiveAndUnknownKeysAreNotFoundAndNotStamped) {
  Database db = open_store();
  const std::string key = run_await(db.create_api_key("k", ApiTier::Free, "live")).value();
  exec("UPDATE api_keys SET active = ?", std::int64_t{0});
  const std::string unknown = "ovx_live_" + std::string(48, '0');
  for (const std::string& presented : {key, unknown, std::string()}) {
    auto found = run_await(db.validate_api_key(presented));
    ASSERT_TRUE(found.has_value()) << found.error().describe();
    EXPECT_FALSE(found.value().has_value());
    auto outcome = run_await(db.authenticate(presented, hundred));
    EXPECT_TRUE(std::holds_alternative<AuthNotFound>(outcome));
  }
  EXPECT_EQ(query("SELECT last_used_at FROM api_keys"), "NULL");
  EXPECT_EQ(query("SELECT count(*) FROM daily_usage"), "0");
}

TEST_F(KeyStoreTest, CountingStartsAtOneOnANewDateAndLeavesPastDaysAlone) {
  Database db = open_store();
  ASSERT_TRUE(run_await(db.create_api_key("k", ApiTier::Free, "live")).has_value());
  const std::int64_t id = std::stoll(query("SELECT id FROM api_keys"));
  exec("INSERT INTO daily_usage (api_key_id, date, request_count) VALUES (?, ?, ?)", id,
       std::string("2000-01-01"), std::int64_t{100});

  for (std::int64_t expected : {1, 2, 3}) {
    auto counted = run_await(db.check_and_increment_usage(id, 100));
    ASSERT_TRUE(counted.has_value()) << counted.error().describe();
    EXPECT_EQ(counted.value().used, expected);
    EXPECT_EQ(counted.value().daily_limit, 100u);
  }
  EXPECT_EQ(query("SELECT request_count FROM daily_usage WHERE date = ?", std::string("2000-01-01")),
            "100");
  EXPECT_EQ(query("SELECT request_count FROM daily_usage WHERE date = ?", utc_date_today()), "3");
}

TEST_F(KeyStoreTest, AuthenticateStampsCountsAndReportsTheQuota) {
  Database db = open_store();
  const std::string key = run_await(db.create_api_key("k", ApiTier::Pro, "test")).value();
  for (std::int64_t expected : {1, 2}) {
    auto outcome = run_await(db.authenticate(key, hundred));
    auto* counted = std::get_if<AuthCounted>(&outcome);
    ASSERT_NE(counted, nullptr);
    EXPECT_EQ(counted->used, expected);
    EXPECT_EQ(counted->limit, 100u);
    EXPECT_EQ(counted->record.key_prefix, key.substr(0, 12));
    EXPECT_EQ(counted->record.last_used_at.has_value(), expected > 1);
  }
  EXPECT_NE(query("SELECT last_used_at FROM api_keys"), "NULL");
}

TEST_F(KeyStoreTest, UnknownTierCodeFailsLookupAndTheWholeListing) {
  Database db = open_store();
  const std::string bad = run_await(db.create_api_key("bad", ApiTier::Free, "live")).value();
  ASSERT_TRUE(run_await(db.create_api_key("good", ApiTier::Free, "live")).has_value());
  exec("UPDATE api_keys SET tier = ? WHERE name = ?", std::int64_t{5}, std::string("bad"));
  const std::string expected = "invalid value 5 for enum ApiTier";

  auto found = run_await(db.validate_api_key(bad));
  ASSERT_FALSE(found.has_value());
  EXPECT_NE(found.error().describe().find(expected), std::string::npos);

  auto listed = run_await(db.list_api_keys());
  ASSERT_FALSE(listed.has_value());
  EXPECT_NE(listed.error().describe().find(expected), std::string::npos);

  auto outcome = run_await(db.authenticate(bad, hundred));
  auto* failed = std::get_if<AuthLookupFailed>(&outcome);
  ASSERT_NE(failed, nullptr);
  EXPECT_NE(failed->error.describe().find(expected), std::string::npos);
  EXPECT_EQ(query("SELECT last_used_at FROM api_keys WHERE name = ?", std::string("bad")), "NULL");
  EXPECT_EQ(query("SELECT count(*) FROM daily_usage"), "0");
}

}  // namespace
}  // namespace ovx::api::testing
