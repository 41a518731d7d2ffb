// The SQLite side of AdminStore: BEGIN IMMEDIATE holds the file's write lock, so the server's
// writer waits (up to its busy timeout) until the rotation has committed.
#include <sqlite3.h>

#include "admin_store.h"
#include "db/sqlite/sqlite_connection.h"

namespace ovx::admin {
namespace {

using api::SqliteConnection;
using api::Statement;

constexpr const char* kRootCheck = "SELECT check_value FROM keyring_root WHERE id = 1";
constexpr const char* kVersionsAfter =
    "SELECT v.key_id, v.version, k.owner_id, k.name, k.type, v.material\n"
    "    FROM keyring_versions AS v JOIN keyring_keys AS k ON k.id = v.key_id\n"
    "    WHERE (v.key_id, v.version) > (?, ?) ORDER BY v.key_id, v.version LIMIT ?";
constexpr const char* kSetMaterial =
    "UPDATE keyring_versions SET material = ? WHERE key_id = ? AND version = ?";
constexpr const char* kSetRootCheck = "UPDATE keyring_root SET check_value = ? WHERE id = 1";

class SqliteAdminStore final : public AdminStore {
 public:
  explicit SqliteAdminStore(std::unique_ptr<SqliteConnection> db) : db_(std::move(db)) {}

  ovx::Result<void> begin() override {
    // The server may hold the file for a moment; wait for it as the server's connections do.
    sqlite3_busy_timeout(db_->handle(), 10'000);
    // Overwrite freed pages, so the old wraps do not linger in the file.
    if (auto r = db_->exec("PRAGMA secure_delete = ON"); !r) return r;
    return db_->exec("BEGIN IMMEDIATE");
  }

  ovx::Result<std::optional<std::string>> root_check() override {
    auto statement = db_->cached(kRootCheck);
    // A file whose server never used the keyring has no keyring tables.
    if (!statement) return std::optional<std::string>();
    auto row = statement.value()->step();
    if (!row.has_value()) return row.error();
    if (!row.value()) return std::optional<std::string>();
    return std::optional<std::string>(statement.value()->column_text(0));
  }

  ovx::Result<std::vector<StoredVersion>> versions_after(std::int64_t key_id, std::int64_t version,
                                                         std::size_t limit) override {
    auto statement = db_->cached(kVersionsAfter);
    if (!statement) return statement.error();
    Statement& select = *statement.value();
    for (auto [index, value] : {std::pair{1, key_id}, std::pair{2, version},
                                std::pair{3, static_cast<std::int64_t>(limit)}}) {
      if (auto r = select.bind(index, value); !r) return r.error();
    }
    std::vector<StoredVersion> out;
    for (;;) {
      auto row = select.step();
      if (!row.has_value()) return row.error();
      if (!row.value()) return out;
      out.push_back(StoredVersion{select.column_int64(0), select.column_int64(1), select.column_int64(2),
                                  select.column_text(3), select.column_text(4), select.column_text(5)});
    }
  }

  ovx::Result<void> set_material(std::int64_t key_id, std::int64_t version,
                                 const std::string& material) override {
    auto statement = db_->cached(kSetMaterial);
    if (!statement) return statement.error();
    Statement& update = *statement.value();
    if (auto r = update.bind(1, std::string_view(material)); !r) return r;
    if (auto r = update.bind(2, key_id); !r) return r;
    if (auto r = update.bind(3, version); !r) return r;
    return update.run();
  }

  ovx::Result<void> set_root_check(const std::string& check) override {
    auto statement = db_->cached(kSetRootCheck);
    if (!statement) return statement.error();
    if (auto r = statement.value()->bind(1, std::string_view(check)); !r) return r;
    return statement.value()->run();
  }

  ovx::Result<void> commit() override { return db_->exec("COMMIT"); }

  void rollback() override {
    if (db_->in_transaction()) (void)db_->exec("ROLLBACK");
  }

 private:
  std::unique_ptr<SqliteConnection> db_;
};

}  // namespace

ovx::Result<std::unique_ptr<AdminStore>> open_sqlite_admin_store(const std::string& path) {
  // Never create a file: a wrong path must not look like an empty keyring.
  auto db = SqliteConnection::open(path, /*create=*/false);
  if (!db) return ovx::Error("cannot open the database " + path, db.error());
  return std::unique_ptr<AdminStore>(std::make_unique<SqliteAdminStore>(std::move(db).value()));
}

}  // namespace ovx::admin
