#include "admin_store.h"

namespace ovx::admin {

ovx::Result<std::unique_ptr<AdminStore>> open_admin_store(const api::DatabaseConfig& config) {
  if (!config.url.empty()) return open_pg_admin_store(config.url);
  return open_sqlite_admin_store(config.path);
}

}  // namespace ovx::admin
