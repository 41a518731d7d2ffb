#include "db/open_keyring_store.h"

#include "db/postgres/pg_keyring_store.h"
#include "db/sqlite/sqlite_keyring_store.h"
#include "db/sqlite/sqlite_key_store.h"

namespace ovx::api {

std::shared_ptr<const KeyringStore> open_keyring_store(const DatabaseConfig& config,
                                                       const std::shared_ptr<const KeyStore>& store) {
  if (auto sqlite = std::dynamic_pointer_cast<const SqliteKeyStore>(store)) {
    return std::make_shared<SqliteKeyringStore>(sqlite->core());
  }
  if (auto pg = std::dynamic_pointer_cast<const PgKeyStore>(store)) {
    return std::make_shared<PgKeyringStore>(std::move(pg), config.url);
  }
  return nullptr;
}

}  // namespace ovx::api
