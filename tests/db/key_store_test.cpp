#include <gtest/gtest.h>

#include <chrono>

#include "db/api_key_text.h"
#include "db/utc_date.h"

namespace ovx::api::testing {
namespace {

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

}  // namespace
}  // namespace ovx::api::testing
