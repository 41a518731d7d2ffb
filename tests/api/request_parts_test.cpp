// The small parsers of a request's parts: path patterns, the query, numbers in paths and
// queries, request ids; and the rate-limit headers built from a counted request.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "handlers/handler_support.h"
#include "http/path_pattern.h"
#include "http/query.h"
#include "http/rate_limit_headers.h"
#include "http/request_id.h"

namespace ovx::api::http {
namespace {

TEST(PathPatternTest, ParametersTakeOneNonEmptySegment) {
  const struct {
    std::string_view pattern;
    std::string_view path;
    std::optional<std::string_view> id;  // nothing: no match
  } cases[] = {
      {"/admin/keys/{id}", "/admin/keys/7", "7"},
      {"/admin/keys/{id}", "/admin/keys/abc%20", "abc%20"},
      {"/admin/keys/{id}", "/admin/keys/", std::nullopt},
      {"/admin/keys/{id}", "/admin/keys", std::nullopt},
      {"/admin/keys/{id}", "/admin/keys/7/", std::nullopt},
      {"/admin/keys/{id}", "/admin/keys/7/usage", std::nullopt},
      {"/admin/keys/{id}", "/Admin/keys/7", std::nullopt},
      {"/admin/keys/{id}", "admin/keys/7", std::nullopt},
      {"/admin/keys/{id}/usage", "/admin/keys/7/usage", "7"},
      {"/admin/keys/{id}/usage", "/admin/keys//usage", std::nullopt},
      {"/admin/keys/{id}/usage", "/admin/keys/7/usagex", std::nullopt},
      {"/admin/keys/{id}/usage", "/admin/keys/7/usage/", std::nullopt},
      {"/{id}", "/", std::nullopt},
      {"/{id}", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.path));
    PathParams params;
    const bool matched = match_path(c.pattern, c.path, params);
    EXPECT_EQ(matched, c.id.has_value());
    if (matched) {
      EXPECT_EQ(params.get("id"), c.id);
      EXPECT_FALSE(params.get("other"));
    }
  }
  PathParams two;
  ASSERT_TRUE(match_path("/a/{x}/b/{y}", "/a/1/b/2", two));
  EXPECT_EQ(two.get("x"), "1");
  EXPECT_EQ(two.get("y"), "2");
  PathParams many;
  EXPECT_FALSE(match_path("/{a}/{b}/{c}/{d}/{e}", "/1/2/3/4/5", many)) << "more than kMax parameters";
}

TEST(QueryValueTest, FirstPairOfTheNameWins) {
  const struct {
    std::string_view target;
    std::optional<std::string_view> days;
  } cases[] = {
      {"/u", std::nullopt},           {"/u?", std::nullopt},         {"/u?day=1", std::nullopt},
      {"/u?xdays=1", std::nullopt},   {"/u?days=7", "7"},            {"/u?a=1&days=7&days=8", "7"},
      {"/u?days", ""},                {"/u?days=", ""},              {"/u?days=7#frag", "7"},
      {"/u?days=a=b", "a=b"},         {"/u?&&days=3&", "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(query_value(c.target, "days"), c.days);
  }
}

TEST(BoundedNumberTest, OnlyPlainDigitsWithinBounds) {
  const struct {
    std::string_view text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"1", 1},           {"366", 366},      {"007", 7},            {"0", std::nullopt},
      {"367", std::nullopt}, {"-1", std::nullopt}, {"+1", std::nullopt}, {"", std::nullopt},
      {" 1", std::nullopt}, {"1 ", std::nullopt}, {"1e2", std::nullopt}, {"0x10", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_bounded_number(c.text, 1, 366), c.value);
  }
  EXPECT_EQ(parse_bounded_number("9223372036854775807", 1, INT64_MAX), INT64_MAX);
  EXPECT_EQ(parse_bounded_number("9223372036854775808", 1, INT64_MAX), std::nullopt);
}

TEST(RequestIdTest, AcceptsVisibleAsciiUpTo128AndGeneratesDistinctHex) {
  EXPECT_TRUE(acceptable_request_id("a"));
  EXPECT_TRUE(acceptable_request_id(std::string(128, '~')));
  for (const std::string& bad : {std::string(), std::string(129, 'a'), std::string("a b"), std::string("a\tb"),
                                std::string("a\nb"), std::string("a\x7F"), std::string("\xC3\xA9")}) {
    EXPECT_FALSE(acceptable_request_id(bad)) << bad;
  }
  const std::regex hex("[0-9a-f]{32}");
  std::set<std::string> seen;
  for (int i = 0; i < 600; ++i) {  // more than one block of random bytes
    RequestIdStorage storage;
    const std::string id(generate_request_id(storage));
    ASSERT_TRUE(std::regex_match(id, hex)) << id;
    ASSERT_TRUE(seen.insert(id).second) << id;
  }
  Request with{boost::beast::http::verb::get, "/", 11};
  with.set("x-request-id", "given");
  RequestIdStorage storage;
  EXPECT_EQ(request_id_for(with, storage), "given");
  with.set("x-request-id", std::string(129, 'x'));
  EXPECT_TRUE(std::regex_match(std::string(request_id_for(with, storage)), hex));
}

std::optional<std::string> owned(const Response& r, std::string_view name) {
  for (const auto& [n, v] : r.owned_headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

TEST(RateLimitHeadersTest, FiguresOfTheCountedRequest) {
  using namespace std::chrono;
  // 2026-12-15T23:59:58.600Z: the reset is 1.4 s away, retry-after rounds up to 2.
  const sys_days day = year{2026} / December / 15;
  const auto now = day + hours(23) + minutes(59) + seconds(58) + milliseconds(600);
  const std::int64_t midnight = duration_cast<seconds>((day + days(1)).time_since_epoch()).count();
  EXPECT_EQ(next_utc_midnight(now), midnight);
  EXPECT_EQ(next_utc_midnight(day), midnight) << "at midnight the next one is a day away";

  const struct {
    unsigned status;
    QuotaUse quota;
    const char* remaining;
    const char* retry_after;  // nullptr: none
  } cases[] = {
      {200, {100, 1}, "99", nullptr},
      {200, {100, 100}, "0", nullptr},
      {404, {10000, 3}, "9997", nullptr},
      {429, {100, 101}, "0", "2"},
      {429, {100, 5000}, "0", "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quota.used);
    Response r = empty_response(c.status);
    add_rate_limit_headers(r, c.quota, now);
    EXPECT_EQ(owned(r, "x-ratelimit-limit"), std::to_string(c.quota.limit));
    EXPECT_EQ(owned(r, "x-ratelimit-remaining"), c.remaining);
    EXPECT_EQ(owned(r, "x-ratelimit-reset"), std::to_string(midnight));
    EXPECT_EQ(owned(r, "retry-after"), c.retry_after ? std::optional<std::string>(c.retry_after) : std::nullopt);
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].first, "access-control-expose-headers");
  }
  Response unlimited = empty_response(200);
  add_rate_limit_headers(unlimited, QuotaUse{0, 12345}, now);
  EXPECT_TRUE(unlimited.headers.empty() && unlimited.owned_headers.empty());
  Response at_the_edge = empty_response(429);
  add_rate_limit_headers(at_the_edge, QuotaUse{100, 101}, day + days(1) - milliseconds(1));
  EXPECT_EQ(owned(at_the_edge, "retry-after"), "1") << "never 0";
}

}  // namespace
}  // namespace ovx::api::http
