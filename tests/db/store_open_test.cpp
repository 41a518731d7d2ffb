#include <set>
#include <string>
#include <vector>

#include "db/sqlite/connection_pool.h"
#include "store_fixture.h"

namespace ovx::api::testing {
namespace {

using StoreOpenTest = StoreTest;

std::set<std::string> schema_objects(SqliteConnection& db) {
  std::set<std::string> names;
  auto statement = Statement::prepare(
      db.handle(), "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
  EXPECT_TRUE(statement.has_value());
  while (statement.value().step().value()) names.insert(statement.value().column_text(0));
  return names;
}

TEST_F(StoreOpenTest, NewFileGetsTablesAndIndexesAndReopeningKeepsRows) {
  {
    auto db = open_store();
    ASSERT_TRUE(run_await(db->create_api_key("first", ApiTier::Pro, "live")).has_value());
  }
  const std::set<std::string> expected = {
      "table api_keys", "table daily_usage", "index idx_api_keys_hash",
      "index idx_api_keys_prefix", "index idx_daily_usage_key_date"};
  EXPECT_EQ(schema_objects(*raw()), expected);

  auto again = open_store();
  auto listed = run_await(again->list_api_keys());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed.value().size(), 1u);
  EXPECT_EQ(listed.value()[0].name, "first");
  EXPECT_EQ(schema_objects(*raw()), expected);
}

TEST_F(StoreOpenTest, ColumnDefaultsFillAnInsertedKey) {
  auto db = open_store();
  ASSERT_TRUE(run_await(db->create_api_key("", ApiTier::Free, "test")).has_value());
  EXPECT_EQ(query("SELECT active FROM api_keys"), "1");
  EXPECT_EQ(query("SELECT last_used_at FROM api_keys"), "NULL");
  const std::string stored_time_form =
      "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]";
  EXPECT_EQ(query("SELECT created_at GLOB ? FROM api_keys", stored_time_form), "1");
}

TEST_F(StoreOpenTest, MissingDirectoryFailsConnect) {
  auto db = SqliteKeyStore::open((dir_ / "absent" / "store.db").string());
  ASSERT_FALSE(db.has_value());
  EXPECT_NE(db.error().describe().find("unable to open database file"), std::string::npos)
      << db.error().describe();
}

TEST_F(StoreOpenTest, FileThatIsNotADatabaseFailsConnect) {
  exec("SELECT 1");  // creates an empty file first; then overwrite it with junk
  std::FILE* f = std::fopen(path_.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  const std::string junk(4096, 'x');
  std::fwrite(junk.data(), 1, junk.size(), f);
  std::fclose(f);
  EXPECT_FALSE(SqliteKeyStore::open(path_).has_value());
}

// The path is a plain file name: characters that mean something in a URI name the file.
TEST_F(StoreOpenTest, PathIsNeverReadAsUri) {
  const std::vector<std::string> names = {"a?mode=ro", "b#frag", "c%20d", "file:e?mode=memory"};
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto db = SqliteKeyStore::open(name);
    ASSERT_TRUE(db.has_value()) << db.error().describe();
    EXPECT_TRUE(run_await(db.value()->create_api_key("k", ApiTier::Free, "live")).has_value());
    EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / name));
  }
  std::filesystem::current_path(previous);
}

TEST_F(StoreOpenTest, PoolWaitsForAFreeConnectionOnlyUntilTheTimeout) {
  auto pool = ConnectionPool::create(path_, 1, std::chrono::milliseconds(50), nullptr);
  {
    auto held = pool->acquire();
    ASSERT_TRUE(held.has_value());
    auto starved = pool->acquire();
    ASSERT_FALSE(starved.has_value());
    EXPECT_NE(starved.error().message().find("timed out"), std::string::npos);
  }
  EXPECT_TRUE(pool->acquire().has_value());
  EXPECT_EQ(pool->open_connections(), 1u);
}

}  // namespace
}  // namespace ovx::api::testing
