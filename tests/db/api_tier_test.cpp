#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db/api_tier.h"

namespace ovx::api {
namespace {

struct TierCase {
  std::string text;
  std::optional<ApiTier> parsed;  // nullopt: refused with "Unknown tier: " + text
};

TEST(ApiTierTest, FromStrFoldsAsciiCaseAndQuotesRefusedInputUnchanged) {
  const std::vector<TierCase> cases = {
      {"free", ApiTier::Free},
      {"PRO", ApiTier::Pro},
      {"Enterprise", ApiTier::Enterprise},
      {"premium", std::nullopt},
      {"Pro ", std::nullopt},
      {" pro", std::nullopt},
      {"", std::nullopt},
      {"\xC4\xB0NTERPR\xC4\xB0SE", std::nullopt},  // dotted capital I lower-cases to i + U+0307
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input [" + c.text + "]");
    auto tier = ApiTier::from_str(c.text);
    if (c.parsed) {
      ASSERT_TRUE(tier.has_value());
      EXPECT_EQ(tier.value(), *c.parsed);
    } else {
      ASSERT_FALSE(tier.has_value());
      EXPECT_EQ(tier.error().message(), "Unknown tier: " + c.text);
    }
  }
}

TEST(ApiTierTest, CodesAndTextFormsRoundTrip) {
  for (const ApiTier tier : {ApiTier(ApiTier::Free), ApiTier(ApiTier::Pro),
                             ApiTier(ApiTier::Enterprise)}) {
    EXPECT_EQ(ApiTier::from_code(tier.code()).value(), tier);
    EXPECT_EQ(ApiTier::from_str(tier.as_str()).value(), tier);
  }
  EXPECT_EQ(ApiTier(ApiTier::Free).code(), 0);
  EXPECT_EQ(ApiTier(ApiTier::Pro).code(), 1);
  EXPECT_EQ(ApiTier(ApiTier::Enterprise).code(), 2);
  for (const std::int64_t bad : std::initializer_list<std::int64_t>{-1, 3, 5, 4294967296}) {
    auto tier = ApiTier::from_code(bad);
    ASSERT_FALSE(tier.has_value());
    EXPECT_EQ(tier.error().message(), "invalid value " + std::to_string(bad) + " for enum ApiTier");
  }
}

}  // namespace
}  // namespace ovx::api
