// The admin group's guard: only the configured master key, byte for byte, opens it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "auth/master_key_guard.h"
#include "../common/await_helpers.h"
#include "scratch_state.h"

namespace ovx::api {
namespace {

struct MatchCase {
  const char* label;
  std::string configured;
  std::optional<std::string> presented;
  bool matches;
};

TEST(MasterKeyMatches, OnlyAnExactVisibleCopyOfAConfiguredKey) {
  const MatchCase cases[] = {
      {"nothing configured, empty presented", "", "", false},
      {"nothing configured, none presented", "", std::nullopt, false},
      {"nothing configured, something presented", "", "admin", false},
      {"exact", "s3cret-Key", "s3cret-Key", true},
      {"tab and spaces are visible", "a b\tc", "a b\tc", true},
      {"trailing space", "s3cret-Key", "s3cret-Key ", false},
      {"leading space", "s3cret-Key", " s3cret-Key", false},
      {"letter case", "s3cret-Key", "s3cret-key", false},
      {"prefix only", "s3cret-Key", "s3cret", false},
      {"longer", "s3cret-Key", "s3cret-Key2", false},
      {"missing", "s3cret-Key", std::nullopt, false},
      {"empty presented", "s3cret-Key", "", false},
      {"non-ASCII byte even when equal", "cl\xc3\xa9", "cl\xc3\xa9", false},
      {"control byte even when equal", "a\x01", "a\x01", false},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<std::string_view> presented;
    if (c.presented) presented = *c.presented;
    EXPECT_EQ(master_key_matches(c.configured, presented), c.matches);
  }
}

TEST(RequireMasterKey, ReadsTheFirstHeaderAndRefusesWithForbidden) {
  testing::ScratchState state("s3cret-Key");
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"s3cret-Key"}, true},
      {{}, false},
      {{"wrong"}, false},
      {{"s3cret-Key", "wrong"}, true},
      {{"wrong", "s3cret-Key"}, false},
  };
  for (const auto& [values, passes] : cases) {
    SCOPED_TRACE(values.empty() ? "no header" : values.front());
    http::Request request{boost::beast::http::verb::get, "/admin/keys", 11};
    for (const auto& v : values) request.insert("X-Master-Key", v);
    testing::UnreadBody reader;
    ApiRequestContext ctx = state.context(request, "/admin/keys", reader);
    std::optional<http::Response> refusal = testing::run_await(require_master_key(ctx));
    if (passes) {
      EXPECT_FALSE(refusal.has_value());
      continue;
    }
    if (!refusal) {
      ADD_FAILURE() << "not refused";
      continue;
    }
    EXPECT_EQ(refusal->status, 403u);
    EXPECT_EQ(refusal->body,
              R"({"error":"forbidden","message":"Master key required for admin operations"})");
  }
}

}  // namespace
}  // namespace ovx::api
