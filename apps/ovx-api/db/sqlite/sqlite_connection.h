// One SQLite connection with a cache of prepared statements. A connection is used by one thread
// at a time (the pool hands it out exclusively), so it is opened without SQLite's own mutex.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db/sqlite/statement.h"
#include "ovx/error.h"

namespace ovx::api {

// A cached statement borrowed for one use; handing it back resets it and drops its bindings.
class StatementLease {
 public:
  explicit StatementLease(Statement& statement) : statement_(&statement) {}
  StatementLease(StatementLease&& other) noexcept : statement_(other.statement_) {
    other.statement_ = nullptr;
  }
  StatementLease(const StatementLease&) = delete;
  StatementLease& operator=(const StatementLease&) = delete;
  StatementLease& operator=(StatementLease&&) = delete;
  ~StatementLease() {
    if (statement_ != nullptr) statement_->reset();
  }

  Statement& operator*() const { return *statement_; }
  Statement* operator->() const { return statement_; }

 private:
  Statement* statement_;
};

class SqliteConnection {
 public:
  // Opens `path` as a plain file name for reading and writing, creating the file when missing.
  // The text is never read as a URI, so characters such as ?, # or % name the file and cannot
  // change how it is opened.
  // With `create` false a missing file is an error: once the store exists, a file moved away
  // must not be replaced by an empty database that later connections would keep using.
  static ovx::Result<std::unique_ptr<SqliteConnection>> open(const std::string& path,
                                                             bool create = true);

  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  ~SqliteConnection();

  // Runs a script of one or more statements that take no parameters.
  ovx::Result<void> exec(const char* sql);

  // A prepared statement for `sql`, compiled on first use and kept for the connection's life.
  ovx::Result<StatementLease> cached(std::string_view sql);

  // True while a transaction is open; SQLite may end one on its own after some errors.
  bool in_transaction() const;

  sqlite3* handle() const { return db_; }

 private:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  sqlite3* db_;
  std::unordered_map<std::string, Statement, TextHash, std::equal_to<>> statements_;
};

}  // namespace ovx::api
