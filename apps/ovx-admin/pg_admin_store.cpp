// The PostgreSQL side of AdminStore: the rotation locks the versions against inserts (waiting
// for servers' transactions that add one) and the check value against every reader, so a
// server still running finds the new check value and adds nothing under the old root key.
#include <libpq-fe.h>

#include <memory>
#include <string>

#include "admin_store.h"
#include "db/postgres/database_url.h"
#include "db/postgres/pg_result.h"

namespace ovx::admin {
namespace {

using api::PgResult;

struct ConnectionCloser {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};

class PgAdminStore final : public AdminStore {
 public:
  explicit PgAdminStore(PGconn* conn) : conn_(conn) {}

  ovx::Result<void> begin() override {
    return exec("BEGIN; SET LOCAL lock_timeout = '10s';"
                " LOCK TABLE keyring_versions IN EXCLUSIVE MODE;"
                " LOCK TABLE keyring_root IN ACCESS EXCLUSIVE MODE");
  }

  ovx::Result<std::optional<std::string>> root_check() override {
    auto result = query("SELECT check_value FROM keyring_root WHERE id = 1", {});
    if (!result) return result.error();
    if (result->rows() == 0) return std::optional<std::string>();
    return std::optional<std::string>(result->text(0, 0));
  }

  ovx::Result<std::vector<StoredVersion>> versions_after(std::int64_t key_id, std::int64_t version,
                                                         std::size_t limit) override {
    auto result = query(
        "SELECT v.key_id, v.version, k.owner_id, k.name, k.type, v.material\n"
        "    FROM keyring_versions AS v JOIN keyring_keys AS k ON k.id = v.key_id\n"
        "    WHERE (v.key_id, v.version) > ($1::bigint, $2::bigint)\n"
        "    ORDER BY v.key_id, v.version LIMIT $3::bigint",
        {std::to_string(key_id), std::to_string(version), std::to_string(limit)});
    if (!result) return result.error();
    std::vector<StoredVersion> out;
    for (int row = 0; row < result->rows(); ++row) {
      StoredVersion v;
      for (auto [column, target] : {std::pair{0, &v.key_id}, std::pair{1, &v.version}, std::pair{2, &v.owner}}) {
        auto value = result->integer(row, column);
        if (!value) return value.error();
        *target = value.value();
      }
      v.name = result->text(row, 3);
      v.type = result->text(row, 4);
      v.material = result->text(row, 5);
      out.push_back(std::move(v));
    }
    return out;
  }

  ovx::Result<void> set_material(std::int64_t key_id, std::int64_t version,
                                 const std::string& material) override {
    auto result = query("UPDATE keyring_versions SET material = $3 WHERE key_id = $1 AND version = $2",
                        {std::to_string(key_id), std::to_string(version), material});
    if (!result) return result.error();
    return {};
  }

  ovx::Result<void> set_root_check(const std::string& check) override {
    auto result = query("UPDATE keyring_root SET check_value = $1 WHERE id = 1", {check});
    if (!result) return result.error();
    return {};
  }

  ovx::Result<void> commit() override { return exec("COMMIT"); }

  void rollback() override {
    if (PQtransactionStatus(conn_.get()) != PQTRANS_IDLE) (void)exec("ROLLBACK");
  }

 private:
  ovx::Result<void> exec(const char* sql) {
    PgResult result(PQexec(conn_.get(), sql));
    if (!result.ok()) return result.error();
    return {};
  }

  ovx::Result<PgResult> query(const char* sql, const std::vector<std::string>& values) {
    std::vector<const char*> texts;
    for (const std::string& value : values) texts.push_back(value.c_str());
    PgResult result(PQexecParams(conn_.get(), sql, static_cast<int>(texts.size()), nullptr,
                                 texts.data(), nullptr, nullptr, 0));
    if (!result.ok()) return result.error();
    return result;
  }

  std::unique_ptr<PGconn, ConnectionCloser> conn_;
};

}  // namespace

ovx::Result<std::unique_ptr<AdminStore>> open_pg_admin_store(const ovx::SecretBytes& url) {
  if (auto checked = api::check_database_url(url); !checked) return checked.error();
  ovx::SecretBytes dbname(url.begin(), url.end());
  dbname.push_back(0);
  const char* keywords[] = {"connect_timeout", "application_name", "dbname", nullptr};
  const char* values[] = {"5", "ovx-admin", reinterpret_cast<const char*>(dbname.data()), nullptr};
  PGconn* raw = PQconnectdbParams(keywords, values, /*expand_dbname=*/1);
  if (raw == nullptr) return ovx::Error("out of memory connecting to PostgreSQL");
  std::unique_ptr<PGconn, ConnectionCloser> conn(raw);
  if (PQstatus(raw) != CONNECTION_OK) {
    std::string message = PQerrorMessage(raw);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    return ovx::Error("cannot connect to PostgreSQL", ovx::Error(message));
  }
  return std::unique_ptr<AdminStore>(std::make_unique<PgAdminStore>(conn.release()));
}

}  // namespace ovx::admin
