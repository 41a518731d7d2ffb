// A key store in a fresh temporary directory, and helpers to drive its awaitables.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "db/sqlite/sqlite_connection.h"
#include "db/sqlite/sqlite_key_store.h"
#include "../common/await_helpers.h"

namespace ovx::api::testing {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "ovx-db-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "store.db").string();
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::shared_ptr<SqliteKeyStore> open_store() {
    auto db = SqliteKeyStore::open(path_);
    EXPECT_TRUE(db.has_value()) << db.error().describe();
    return std::move(db).value();
  }

  // A connection of its own, for setting up and inspecting rows behind the store's back.
  std::unique_ptr<SqliteConnection> raw() {
    auto connection = SqliteConnection::open(path_);
    EXPECT_TRUE(connection.has_value());
    sqlite3_busy_timeout(connection.value()->handle(), 5000);
    return std::move(connection).value();
  }

  // Runs one statement with its values bound in order (integers or texts).
  template <typename... Values>
  void exec(const std::string& sql, const Values&... values) {
    auto connection = raw();
    auto statement = prepare_bound(*connection, sql, values...);
    auto done = statement.run();
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().describe();
  }

  // The first column of a one-row query, as text; "NULL" for NULL.
  template <typename... Values>
  std::string query(const std::string& sql, const Values&... values) {
    auto connection = raw();
    auto statement = prepare_bound(*connection, sql, values...);
    auto row = statement.step();
    EXPECT_TRUE(row.has_value() && row.value()) << sql;
    if (!row.has_value() || !row.value()) return "<no row>";
    if (statement.column_type(0) == SQLITE_NULL) return "NULL";
    return statement.column_text(0);
  }

  template <typename... Values>
  static Statement prepare_bound(SqliteConnection& connection, const std::string& sql,
                                 const Values&... values) {
    auto statement = Statement::prepare(connection.handle(), sql);
    EXPECT_TRUE(statement.has_value()) << sql;
    int index = 0;
    (bind_value(statement.value(), ++index, values), ...);
    return std::move(statement).value();
  }

  static void bind_value(Statement& statement, int index, std::int64_t value) {
    EXPECT_TRUE(statement.bind(index, value).has_value());
  }
  static void bind_value(Statement& statement, int index, const std::string& value) {
    EXPECT_TRUE(statement.bind(index, std::string_view(value)).has_value());
  }

  std::filesystem::path dir_;
  std::string path_;
};

}  // namespace ovx::api::testing
