#include "ovx/log/line_format.h"

#include <gtest/gtest.h>

namespace ovx::log {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// 2024-02-29T23:59:59Z, a leap day one second before midnight.
const system_clock::time_point kLeapSecondBeforeMidnight{seconds(1709251199)};

TEST(LineFormat, TimestampIsUtcWithSixDigitMicroseconds) {
  struct Case {
    system_clock::time_point when;
    const char* expected;
  };
  const Case cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000000Z"},
      {kLeapSecondBeforeMidnight + microseconds(42), "2024-02-29T23:59:59.000042Z"},
      {kLeapSecondBeforeMidnight + microseconds(999'999), "2024-02-29T23:59:59.999999Z"},
      {kLeapSecondBeforeMidnight + microseconds(120'400), "2024-02-29T23:59:59.120400Z"},
      {system_clock::time_point{} - microseconds(1), "1969-12-31T23:59:59.999999Z"},
      {kLeapSecondBeforeMidnight + seconds(1), "2024-03-01T00:00:00.000000Z"},
      // Sub-microsecond parts are cut, never rounded up into the next second.
      {kLeapSecondBeforeMidnight + std::chrono::nanoseconds(999'999'999),
       "2024-02-29T23:59:59.999999Z"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_timestamp(out, c.when);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(LineFormat, LineHasLevelTargetMessageAndFields) {
  struct Case {
    Level level;
    bool colour;
    std::initializer_list<Field> fields;
    const char* expected;
  };
  const Case cases[] = {
      {Level::Info, false, {}, "2024-02-29T23:59:59.000042Z  INFO ovx_api: hello world\n"},
      {Level::Error,
       false,
       {{"classification", "Status code: 500 Internal Server Error"}, {"latency", "3"}},
       "2024-02-29T23:59:59.000042Z ERROR ovx_api: hello world "
       "classification=Status code: 500 Internal Server Error latency=3\n"},
      {Level::Trace, false, {{"key", ""}}, "2024-02-29T23:59:59.000042Z TRACE ovx_api: hello world key=\n"},
      {Level::Debug, false, {}, "2024-02-29T23:59:59.000042Z DEBUG ovx_api: hello world\n"},
      // A client-chosen value cannot end the line or forge one of its own.
      {Level::Info, false, {{"layer", "x\n2024-01-01T00:00:00Z ERROR forged\\\t\x7f"}},
       "2024-02-29T23:59:59.000042Z  INFO ovx_api: hello world "
       "layer=x\\n2024-01-01T00:00:00Z ERROR forged\\\\\\t\\x7f\n"},
      {Level::Warn, true, {{"key", "ovx_ab12"}},
       "2024-02-29T23:59:59.000042Z \x1b[33m WARN\x1b[0m ovx_api: hello world key=ovx_ab12\n"},
  };
  for (const Case& c : cases) {
    std::string out = "kept|";
    append_line(out, kLeapSecondBeforeMidnight + microseconds(42), c.level, "ovx_api",
                "hello world", c.fields, c.colour);
    EXPECT_EQ(out, std::string("kept|") + c.expected);
  }
}

// The line built in pieces is the line append_line makes, numbers written as decimal text.
TEST(LineFormat, PiecesMakeTheSameLine) {
  const auto when = kLeapSecondBeforeMidnight + microseconds(42);
  for (const bool colour : {false, true}) {
    std::string whole;
    append_line(whole, when, Level::Info, "ovx_api::keyring", "keyring operation",
                {{"key_id", "-9223372036854775807"}, {"name", "a\tb"}, {"items", "0"}}, colour);
    std::string pieces;
    append_head(pieces, when, Level::Info, "ovx_api::keyring", "keyring operation", colour);
    append_field(pieces, "key_id", -9223372036854775807LL);
    append_field(pieces, "name", std::string_view("a\tb"));
    append_field(pieces, "items", 0LL);
    end_line(pieces);
    EXPECT_EQ(pieces, whole);
  }
}

TEST(LineFormat, ColourOnlyOnTerminalWithoutNoColor) {
  EXPECT_TRUE(colour_wanted(true, nullptr));
  EXPECT_FALSE(colour_wanted(true, ""));  // NO_COLOR set but empty still disables colour
  EXPECT_FALSE(colour_wanted(true, "1"));
  EXPECT_FALSE(colour_wanted(false, nullptr));
}

}  // namespace
}  // namespace ovx::log
