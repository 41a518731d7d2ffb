#include "ovx/log/filter.h"

#include <gtest/gtest.h>

namespace ovx::log {
namespace {

struct EnabledCase {
  const char* filter;
  Level level;
  const char* target;
  bool expected;
};

class FilterEnabled : public testing::TestWithParam<EnabledCase> {};

TEST_P(FilterEnabled, AdmitsExactlyTheCoveredEvents) {
  const EnabledCase& c = GetParam();
  const auto filter = Filter::parse(c.filter);
  ASSERT_TRUE(filter.has_value()) << c.filter;
  EXPECT_EQ(filter->enabled(c.level, c.target), c.expected)
      << "filter '" << c.filter << "' level " << static_cast<int>(c.level) << " target "
      << c.target;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FilterEnabled,
    testing::Values(
        // A bare level is the default for every target.
        EnabledCase{"info", Level::Info, "anything", true},
        EnabledCase{"info", Level::Debug, "anything", false},
        EnabledCase{"INFO", Level::Warn, "x", true},
        EnabledCase{"Trace", Level::Trace, "x", true},
        EnabledCase{"off", Level::Error, "x", false},
        EnabledCase{"error", Level::Warn, "x", false},
        // A target directive covers itself and what lies below, and nothing else.
        EnabledCase{"ovx_api=info", Level::Info, "ovx_api", true},
        EnabledCase{"ovx_api=info", Level::Info, "ovx_api::auth", true},
        EnabledCase{"ovx_api=info", Level::Debug, "ovx_api::auth", false},
        EnabledCase{"ovx_api=info", Level::Error, "ovx_apix", false},
        EnabledCase{"ovx_api=info", Level::Error, "ovx", false},
        EnabledCase{"ovx_api=info", Level::Error, "other", false},
        EnabledCase{"ovx_api=info", Level::Error, "", false},
        // The longest covering target decides, whatever the order of the directives.
        EnabledCase{"ovx_api=warn,ovx_api::auth=debug", Level::Debug, "ovx_api::auth", true},
        EnabledCase{"ovx_api::auth=debug,ovx_api=warn", Level::Debug, "ovx_api::auth", true},
        EnabledCase{"ovx_api::auth=debug,ovx_api=warn", Level::Info, "ovx_api::handlers",
                    false},
        EnabledCase{"ovx_api=trace,ovx_api::auth=off", Level::Error, "ovx_api::auth", false},
        EnabledCase{"ovx_api=trace,ovx_api::auth=off", Level::Trace, "ovx_api::authx", true},
        // Directives and the default combine; the later of two equal targets wins.
        EnabledCase{"warn,ovx_api=debug", Level::Debug, "ovx_api", true},
        EnabledCase{"warn,ovx_api=debug", Level::Info, "other", false},
        EnabledCase{"warn,ovx_api=debug", Level::Warn, "other", true},
        EnabledCase{"ovx_api=debug,ovx_api=error", Level::Warn, "ovx_api", false},
        EnabledCase{"ovx_api=error,ovx_api=debug", Level::Debug, "ovx_api", true},
        // Surrounding spaces and empty pieces are tolerated.
        EnabledCase{" ovx_api = debug , ", Level::Debug, "ovx_api::db", true}));

TEST(FilterParse, RejectsAnyMalformedDirective) {
  for (const char* text : {"", " ", ",", "loud", "ovx_api", "ovx_api=", "=info",
                           "ovx_api=loud", "ovx api=info", "ovx_api=info=debug",
                           "info,bogus", "ovx_api=info,=warn", "ovx_api=in fo"}) {
    EXPECT_FALSE(Filter::parse(text).has_value()) << "'" << text << "'";
  }
}

}  // namespace
}  // namespace ovx::log
