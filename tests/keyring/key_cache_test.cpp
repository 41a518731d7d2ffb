// The cache of unwrapped versions: bounded, and never holding a key's state from before a
// change this server made or saw.
#include "keyring/key_cache.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace ovx::api::keyring {
namespace {

NamedKeyRow row(std::int64_t id, std::string name, std::int64_t generation = 1) {
  NamedKeyRow r;
  r.id = id;
  r.owner = 1;
  r.name = std::move(name);
  r.generation = generation;
  return r;
}

SharedVersionKey prepared() {
  const std::vector<std::uint8_t> material(32, 7);
  return make_version_key(KeyTypeSpec{}, material).value();
}

TEST(KeyCacheTest, HoldsAtMostItsVersionsDroppingTheLeastRecentlyUsedKey) {
  KeyCache cache(3);
  const auto a = row(1, "a"), b = row(2, "b"), c = row(3, "c");
  for (const NamedKeyRow* r : {&a, &b}) {
    cache.remember(*r, cache.epoch());
    cache.add_version(*r, cache.epoch(), 1, prepared());
  }
  ASSERT_TRUE(cache.find(1, "a"));  // a is now the most recent
  cache.remember(c, cache.epoch());
  cache.add_version(c, cache.epoch(), 1, prepared());
  cache.add_version(c, cache.epoch(), 2, prepared());
  EXPECT_LE(cache.cached_versions(), 3u);
  EXPECT_FALSE(cache.find(1, "b")) << "b was the least recently used";
  ASSERT_TRUE(cache.find(1, "c"));
  EXPECT_EQ(cache.find(1, "c")->versions.size(), 2u);
}

TEST(KeyCacheTest, WhatWasReadBeforeAChangeIsNotStoredAfterIt) {
  KeyCache cache(10);
  const auto key = row(1, "a");
  const std::uint64_t before = cache.epoch();
  cache.forget(1, "a");  // a rotation answered while a lookup was on its way
  EXPECT_TRUE(cache.remember(key, before).empty());
  EXPECT_FALSE(cache.find(1, "a"));
  cache.remember(key, cache.epoch());
  cache.add_version(key, before, 1, prepared());
  EXPECT_TRUE(cache.find(1, "a")->versions.empty());
}

TEST(KeyCacheTest, AnotherGenerationOrRowReplacesTheEntryAndItsVersions) {
  KeyCache cache(10);
  cache.remember(row(1, "a", 1), cache.epoch());
  cache.add_version(row(1, "a", 1), cache.epoch(), 1, prepared());
  EXPECT_TRUE(cache.remember(row(1, "a", 2), cache.epoch()).empty()) << "rotated elsewhere";
  EXPECT_EQ(cache.find(1, "a")->row.generation, 2);
  cache.add_version(row(1, "a", 1), cache.epoch(), 1, prepared());
  EXPECT_TRUE(cache.find(1, "a")->versions.empty()) << "a version of the old generation";
  cache.add_version(row(1, "a", 2), cache.epoch(), 1, prepared());
  EXPECT_TRUE(cache.remember(row(9, "a", 2), cache.epoch()).empty()) << "deleted and created again";
  EXPECT_EQ(cache.cached_versions(), 0u);
}

// A request's key straight from the entry: every available version it asks for must be there,
// or the caller goes to the store; versions outside min_decryption_version ... latest are not
// asked of the cache at all.
TEST(KeyCacheTest, ResolvesFromTheEntryOnlyWhenItHoldsEveryAvailableVersionAsked) {
  KeyCache cache(10);
  NamedKeyRow key = row(1, "a");
  key.min_decryption_version = 2;
  key.latest_version = 4;
  cache.remember(key, cache.epoch());
  cache.add_version(key, cache.epoch(), 2, prepared());
  cache.add_version(key, cache.epoch(), 4, prepared());
  struct Case {
    std::int64_t owner;
    const char* name;
    std::vector<std::int64_t> versions;
    bool with_latest;
    std::optional<std::vector<std::int64_t>> resolved;  // nothing: ask the store
  } cases[] = {
      {1, "a", {}, true, std::vector<std::int64_t>{4}},
      {1, "a", {2, 2, 4}, false, std::vector<std::int64_t>{2, 4}},
      {1, "a", {1, 5}, true, std::vector<std::int64_t>{4}},  // retired, and above the latest
      {1, "a", {3}, false, std::nullopt},                   // available, not cached
      {2, "a", {}, true, std::nullopt},                     // another owner's name
      {1, "b", {}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.owner << " " << c.name << " " << c.versions.size());
    auto resolved = cache.resolve(c.owner, c.name, c.versions, c.with_latest);
    ASSERT_EQ(resolved.has_value(), c.resolved.has_value());
    if (!resolved) continue;
    EXPECT_EQ(resolved->row.latest_version, 4);
    std::vector<std::int64_t> versions;
    for (const auto& [version, prepared_key] : resolved->versions) {
      EXPECT_NE(prepared_key, nullptr);
      versions.push_back(version);
    }
    EXPECT_EQ(versions, *c.resolved);
  }
  cache.forget(1, "a");  // a change made here: the next request reads the store
  EXPECT_FALSE(cache.resolve(1, "a", {}, true));
}

}  // namespace
}  // namespace ovx::api::keyring
