// A prepared SQLite statement owned by one connection. Values are always bound by index, never
// spliced into the statement text.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ovx/error.h"

namespace ovx::api {

// The connection's most recent error as an ovx::Error carrying SQLite's own message.
ovx::Error sqlite_error(sqlite3* db);

class Statement {
 public:
  // Compiles one statement; trailing text after it is an error.
  static ovx::Result<Statement> prepare(sqlite3* db, std::string_view sql);

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameter indexes start at 1, as in SQLite.
  ovx::Result<void> bind(int index, std::int64_t value);
  ovx::Result<void> bind(int index, std::string_view text);
  ovx::Result<void> bind_null(int index);

  // True when a row is ready to be read, false when the statement has finished.
  ovx::Result<bool> step();

  // Steps to the end, for statements that return no rows of interest.
  ovx::Result<void> run();

  // Makes the statement ready to run again and drops its bindings.
  void reset();

  int column_count() const;
  std::string_view column_name(int column) const;
  // The index of the result column of that name, or nullopt.
  std::optional<int> column_index(std::string_view name) const;
  // SQLITE_INTEGER, SQLITE_TEXT, SQLITE_NULL, ...
  int column_type(int column) const;
  std::int64_t column_int64(int column) const;
  std::string column_text(int column) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace ovx::api
