// Response timestamps: UTC, "+00:00", and the fewest of 0/3/6/9 fraction digits.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "handlers/handler_support.h"

namespace ovx::api {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(Rfc3339Utc, WritesTheFewestExactFractionDigits) {
  const sys_seconds base = sys_days{2024y / March / 5} + 7h + 8min + 9s;
  const std::pair<system_clock::duration, std::string> cases[] = {
      {0s, "2024-03-05T07:08:09+00:00"},
      {123ms, "2024-03-05T07:08:09.123+00:00"},
      {120ms, "2024-03-05T07:08:09.120+00:00"},
      {1ms, "2024-03-05T07:08:09.001+00:00"},
      {123456us, "2024-03-05T07:08:09.123456+00:00"},
      {100us, "2024-03-05T07:08:09.000100+00:00"},
      {1ns, "2024-03-05T07:08:09.000000001+00:00"},
      {999999999ns, "2024-03-05T07:08:09.999999999+00:00"},
      {123456700ns, "2024-03-05T07:08:09.123456700+00:00"},
  };
  for (const auto& [fraction, expected] : cases) {
    EXPECT_EQ(rfc3339_utc(base + fraction), expected);
  }
}

TEST(Rfc3339Utc, CalendarEdges) {
  const std::pair<system_clock::time_point, std::string> cases[] = {
      {sys_seconds{}, "1970-01-01T00:00:00+00:00"},
      {sys_seconds{} - 1ns, "1969-12-31T23:59:59.999999999+00:00"},
      {sys_days{2024y / February / 29} + 23h + 59min + 59s, "2024-02-29T23:59:59+00:00"},
      {sys_days{2038y / January / 19} + 3h + 14min + 8s, "2038-01-19T03:14:08+00:00"},
  };
  for (const auto& [time, expected] : cases) EXPECT_EQ(rfc3339_utc(time), expected);
}

}  // namespace
}  // namespace ovx::api
