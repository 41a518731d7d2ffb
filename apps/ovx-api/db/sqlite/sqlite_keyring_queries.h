// The SQLite keyring's statements, each run on a connection the caller holds; the write
// functions run inside the writer's transaction. Every value is bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/keyring_store.h"
#include "db/sqlite/sqlite_connection.h"
#include "ovx/error.h"

namespace ovx::api {

// The stored check value of the root key, if any.
ovx::Result<std::optional<std::string>> select_root_check(SqliteConnection& db);
// Stores `check` unless a value is stored; returns the stored one.
ovx::Result<std::string> claim_root_check(SqliteConnection& db, const std::string& check);

ovx::Result<CreateKeyOutcome> insert_named_key(SqliteConnection& db, const NewNamedKey& key,
                                               std::uint32_t limit, const std::string& root_check);
ovx::Result<std::optional<KeyLookup>> select_named_key(SqliteConnection& db, std::int64_t owner,
                                                       const std::string& name);
ovx::Result<std::vector<KeyVersionRow>> select_key_versions(SqliteConnection& db,
                                                            std::int64_t key_id,
                                                            const std::vector<std::int64_t>& versions,
                                                            bool with_material);
ovx::Result<std::vector<NamedKeyRow>> select_owner_keys(SqliteConnection& db, std::int64_t owner,
                                                        const std::string& after, std::size_t limit);
ovx::Result<std::vector<NamedKeyRow>> select_all_keys(SqliteConnection& db, std::int64_t after_id,
                                                      std::optional<std::int64_t> owner,
                                                      std::size_t limit);
ovx::Result<AddVersionOutcome> insert_key_version(SqliteConnection& db, std::int64_t key_id,
                                                  std::int64_t expected_latest,
                                                  const std::string& material,
                                                  const std::string& root_check);
ovx::Result<UpdateKeyOutcome> update_named_key(SqliteConnection& db, std::int64_t owner,
                                               const std::string& name, const KeyChanges& changes);
// Overwrites the freed pages, so no wrapped material outlives the deletion in the file.
ovx::Result<DeleteKeyOutcome> delete_named_key(SqliteConnection& db, std::int64_t owner,
                                               const std::string& name);

}  // namespace ovx::api
