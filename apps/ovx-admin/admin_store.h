// What rotating the root key needs of the store, whichever engine holds it: one transaction that
// locks out other writers of the keyring, reads the check value and the wrapped versions page
// by page, and writes them back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/api_config.h"
#include "ovx/error.h"

namespace ovx::admin {

// One stored version with what its wrap is bound to.
struct StoredVersion {
  std::int64_t key_id = 0;
  std::int64_t version = 0;
  std::int64_t owner = 0;
  std::string name;
  std::string type;
  std::string material;  // wrapped, Base64
};

class AdminStore {
 public:
  virtual ~AdminStore() = default;

  // Starts the transaction and takes the locks that keep servers from adding versions.
  virtual ovx::Result<void> begin() = 0;
  virtual ovx::Result<std::optional<std::string>> root_check() = 0;
  // Versions after (key_id, version), in that order, at most `limit`.
  virtual ovx::Result<std::vector<StoredVersion>> versions_after(std::int64_t key_id,
                                                                 std::int64_t version,
                                                                 std::size_t limit) = 0;
  virtual ovx::Result<void> set_material(std::int64_t key_id, std::int64_t version,
                                         const std::string& material) = 0;
  virtual ovx::Result<void> set_root_check(const std::string& check) = 0;
  virtual ovx::Result<void> commit() = 0;
  // Undoes everything since begin(); harmless without a transaction.
  virtual void rollback() = 0;
};

// The store the configuration names (the PostgreSQL URL, else the SQLite file, which must
// exist). Connects at once, so a wrong address fails here.
ovx::Result<std::unique_ptr<AdminStore>> open_admin_store(const api::DatabaseConfig& config);

// The engines behind it.
ovx::Result<std::unique_ptr<AdminStore>> open_sqlite_admin_store(const std::string& path);
ovx::Result<std::unique_ptr<AdminStore>> open_pg_admin_store(const ovx::SecretBytes& url);

}  // namespace ovx::admin
