// Moving the keyring from one root key to another: every stored version unwrapped with the
// current key and wrapped with the new one, and the new key's check value stored, all in one
// transaction. Afterwards only the new root key starts the servers.
#pragma once

#include <cstddef>

#include "admin_store.h"
#include "keyring/root_key.h"
#include "ovx/error.h"

namespace ovx::admin {

struct RotationReport {
  std::size_t versions = 0;
  std::size_t keys = 0;
};

// Fails, changing nothing, when the stored check value is not `current`'s, when no check value
// is stored (no server has started the keyring), or when a version does not unwrap.
ovx::Result<RotationReport> rotate_root_key(AdminStore& store, const api::keyring::RootKey& current,
                                            const api::keyring::RootKey& next);

}  // namespace ovx::admin
