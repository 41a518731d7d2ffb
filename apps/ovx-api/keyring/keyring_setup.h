// Bringing the keyring up at startup: finding (or, for the embedded default, creating) the root
// key and checking it against the one the stored keys are wrapped under.
#pragma once

#include <memory>
#include <string>

#include "config/api_config.h"
#include "db/keyring_store.h"
#include "keyring/keyring.h"
#include "keyring/root_key.h"
#include "ovx/error.h"

namespace ovx::api::keyring {

inline constexpr std::string_view kDefaultRootKeyName = "ovx_root.key";

// ovx_root.key in the directory of the SQLite file at `database_path`.
std::string default_root_key_path(const std::string& database_path);

// The root key the configuration names (the same rules for the server and ovx-admin): the
// configured file, or with SQLite the default file beside the database, or nothing (no error)
// with PostgreSQL and no file configured. Does not create anything.
ovx::Result<std::optional<RootKey>> load_configured_root_key(const ApiConfig& config);

// The keyring, or nullptr when the configuration has none (PostgreSQL without a root key).
// With SQLite and no root key configured, the default file beside the database is used when it
// exists and created at the keyring's first use when it does not. Fails with the message for
// standard error when the root key cannot be read, does not match the stored check value, or
// is missing while keys are stored.
ovx::Result<std::shared_ptr<const Keyring>> start_keyring(const ApiConfig& config,
                                                          std::shared_ptr<const KeyringStore> store);

}  // namespace ovx::api::keyring
