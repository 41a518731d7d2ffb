#include "db/sqlite/sqlite_connection.h"

#include <mutex>
#include <utility>

namespace ovx::api {
namespace {

// The library is built to treat names starting with "file:" as URIs even without
// SQLITE_OPEN_URI, and ":memory:" would give every pooled connection a private database.
// Spelling such a name as a relative path keeps it an ordinary file name.
std::string plain_file_name(const std::string& path) {
  if (path.rfind("file:", 0) == 0 || path == ":memory:") return "./" + path;
  return path;
}

// Statement journals (the undo records of one statement or savepoint inside a transaction) stay
// in memory in small chunks. By default each takes one 64 KiB block that is freed again when
// the statement ends; on the writer's busy transactions that churn made the allocator hand the
// block back to the kernel and fault it in again for every request, several times the cost of
// the statements themselves.
// Nothing reads SQLite's own memory statistics, and keeping them takes a process-wide mutex
// around every allocation and free the library makes (dozens per authenticated request, from
// the writer and the readers alike), so they are off.
// Only possible before SQLite is first used; later both stay no-ops.
void configure_sqlite_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, -1);
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  });
}

}  // namespace

ovx::Result<std::unique_ptr<SqliteConnection>> SqliteConnection::open(const std::string& path,
                                                                     bool create) {
  configure_sqlite_once();
  if (path.empty()) return ovx::Error("unable to open database file: the path is empty");
  sqlite3* db = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(plain_file_name(path).c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    ovx::Error error = sqlite_error(db);
    sqlite3_close_v2(db);
    return error;
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<SqliteConnection>(new SqliteConnection(db));
}

SqliteConnection::~SqliteConnection() {
  statements_.clear();  // statements must be finalized before the connection closes
  sqlite3_close_v2(db_);
}

ovx::Result<void> SqliteConnection::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    ovx::Error error(message != nullptr ? message : sqlite3_errmsg(db_));
    sqlite3_free(message);
    return error;
  }
  return {};
}

ovx::Result<StatementLease> SqliteConnection::cached(std::string_view sql) {
  auto found = statements_.find(sql);
  if (found == statements_.end()) {
    auto prepared = Statement::prepare(db_, sql);
    if (!prepared) return prepared.error();
    found = statements_.emplace(std::string(sql), std::move(prepared).value()).first;
  }
  return StatementLease(found->second);
}

bool SqliteConnection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

}  // namespace ovx::api
