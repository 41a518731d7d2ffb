// Choosing the key store engine at startup.
#pragma once

#include <memory>

#include "config/api_config.h"
#include "db/key_store.h"
#include "ovx/error.h"

namespace ovx::api {

// The PostgreSQL store when `database.url` is set, otherwise the SQLite file at
// `database.path`; logs which one is in use (a URL with its password masked). Blocking.
ovx::Result<std::shared_ptr<const KeyStore>> open_key_store(const DatabaseConfig& config);

}  // namespace ovx::api
