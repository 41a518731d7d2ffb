#include "db/open_key_store.h"

#include <fmt/format.h>

#include <string_view>

#include "db/postgres/database_url.h"
#include "db/postgres/pg_key_store.h"
#include "db/sqlite/sqlite_key_store.h"
#include "ovx/log.h"

namespace ovx::api {

ovx::Result<std::shared_ptr<const KeyStore>> open_key_store(const DatabaseConfig& config) {
  constexpr std::string_view kTarget = "ovx_api";
  if (!config.url.empty()) {
    const std::string shown = mask_database_url(
        std::string_view(reinterpret_cast<const char*>(config.url.data()), config.url.size()));
    auto store = PgKeyStore::open(config.url);
    if (!store) return store.error();
    ovx::log::info(kTarget, fmt::format("\U0001F4E6 PostgreSQL key store at {}", shown));
    return std::shared_ptr<const KeyStore>(std::move(store).value());
  }
  auto store = SqliteKeyStore::open(config.path);
  if (!store) return store.error();
  ovx::log::info(kTarget, fmt::format("\U0001F4E6 SQLite database initialized at {}", config.path));
  return std::shared_ptr<const KeyStore>(std::move(store).value());
}

}  // namespace ovx::api
