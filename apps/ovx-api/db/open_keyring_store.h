// The keyring's tables on the engine the key store runs on, sharing its connections and threads.
#pragma once

#include <memory>

#include "config/api_config.h"
#include "db/key_store.h"
#include "db/keyring_store.h"

namespace ovx::api {

// The keyring store over `store` (as open_key_store made it from `config`); nullptr for an
// engine without one.
std::shared_ptr<const KeyringStore> open_keyring_store(const DatabaseConfig& config,
                                                       const std::shared_ptr<const KeyStore>& store);

}  // namespace ovx::api
