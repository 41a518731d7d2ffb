// Which key a request presents, the refusals that need no store, and the tiers' quotas.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/api_key_guard.h"
#include "auth/tier_limits.h"
#include "../common/await_helpers.h"
#include "scratch_state.h"

namespace ovx::api {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

http::Request request_with(const Headers& headers) {
  http::Request request{boost::beast::http::verb::post, "/encrypt", 11};
  for (const auto& [name, value] : headers) request.insert(name, value);
  return request;
}

struct KeyCase {
  const char* label;
  Headers headers;
  std::optional<std::string> key;
};

TEST(ExtractApiKey, TakesTheFirstUsableHeaderByTheRules) {
  const std::string non_ascii = "ovx_caf\xc3\xa9";
  const KeyCase cases[] = {
      {"no headers", {}, std::nullopt},
      {"x-api-key", {{"x-api-key", "ovx_live_abc"}}, "ovx_live_abc"},
      {"name in any case", {{"X-API-Key", "ovx_a"}}, "ovx_a"},
      // Header values reach the guard without surrounding whitespace (the HTTP layer drops
      // it); whitespace inside stays.
      {"inner space and tab kept", {{"x-api-key", "a \tb ~"}}, "a \tb ~"},
      {"empty x-api-key is a key", {{"x-api-key", ""}, {"authorization", "Bearer ovx_b"}}, ""},
      {"x-api-key wins over bearer even when refused later",
       {{"x-api-key", "nope"}, {"authorization", "Bearer ovx_b"}}, "nope"},
      {"non-ASCII x-api-key falls back to bearer",
       {{"x-api-key", non_ascii}, {"authorization", "Bearer ovx_b"}}, "ovx_b"},
      {"DEL in x-api-key, no bearer", {{"x-api-key", "ovx_\x7f"}}, std::nullopt},
      {"bearer", {{"authorization", "Bearer ovx_k"}}, "ovx_k"},
      {"authorization name in any case", {{"Authorization", "Bearer ovx_k"}}, "ovx_k"},
      {"second space belongs to the key", {{"authorization", "Bearer  k"}}, " k"},
      {"tab after the space belongs to the key", {{"authorization", "Bearer \tk"}}, "\tk"},
      {"lower-case scheme", {{"authorization", "bearer x"}}, std::nullopt},
      {"upper-case scheme", {{"authorization", "BEARER x"}}, std::nullopt},
      {"basic scheme", {{"authorization", "Basic x"}}, std::nullopt},
      {"six bytes", {{"authorization", "Bearer"}}, std::nullopt},
      {"tab instead of space", {{"authorization", "Bearer\tk"}}, std::nullopt},
      {"non-ASCII bearer", {{"authorization", "Bearer " + non_ascii}}, std::nullopt},
      {"first of two x-api-key", {{"x-api-key", "ovx_1"}, {"x-api-key", "ovx_2"}}, "ovx_1"},
      {"unusable first x-api-key is not replaced by the second",
       {{"x-api-key", non_ascii}, {"x-api-key", "ovx_2"}}, std::nullopt},
      {"first of two authorization",
       {{"authorization", "Basic x"}, {"authorization", "Bearer ovx_2"}}, std::nullopt},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.label);
    http::Request request = request_with(c.headers);
    std::optional<std::string_view> key = extract_api_key(request);
    EXPECT_EQ(key ? std::optional<std::string>(std::string(*key)) : std::nullopt, c.key);
  }
}

// Refusals decided from the headers alone: the store is never consulted for them.
TEST(RequireApiKey, RefusesMissingAndMalformedKeysWithJson) {
  const std::string missing =
      R"({"error":"missing_api_key","message":"API key required. Set x-api-key header or )"
      R"(Authorization: Bearer <key>"})";
  const std::string no_prefix =
      R"({"error":"invalid_api_key","message":"API key must start with 'ovx_'"})";
  const std::pair<Headers, std::string> cases[] = {
      {{}, missing},
      {{{"authorization", "bearer ovx_x"}}, missing},
      {{{"x-api-key", ""}}, no_prefix},
      {{{"x-api-key", "OVX_x"}}, no_prefix},
      {{{"x-api-key", "ovx"}}, no_prefix},
      {{{"authorization", "Bearer  ovx_x"}}, no_prefix},
  };
  testing::ScratchState state;
  for (const auto& [headers, body] : cases) {
    http::Request request = request_with(headers);
    testing::UnreadBody reader;
    ApiRequestContext ctx = state.context(request, "/encrypt", reader);
    std::optional<http::Response> refusal = testing::run_await(require_api_key(ctx));
    if (!refusal) {
      ADD_FAILURE() << "not refused";
      continue;
    }
    EXPECT_EQ(refusal->status, 401u);
    EXPECT_EQ(refusal->content_type, "application/json");
    EXPECT_EQ(refusal->body, body);
    EXPECT_FALSE(ctx.slot.auth.has_value());
  }
}

TEST(DailyQuota, FollowsTheTier) {
  EXPECT_EQ(daily_quota(ApiTier::Free), 100u);
  EXPECT_EQ(daily_quota(ApiTier::Pro), 10000u);
  EXPECT_EQ(daily_quota(ApiTier::Enterprise), 0u);
}

}  // namespace
}  // namespace ovx::api
