// The PostgreSQL keyring's statements, prepared on every connection of the store with the key
// statements, and reading their rows. Every value is a bound parameter; an absent optional
// value is sent as the empty text and read back as NULL.
#pragma once

#include <vector>

#include "db/named_key_row.h"
#include "db/postgres/pg_connection.h"
#include "db/postgres/pg_result.h"
#include "ovx/error.h"

namespace ovx::api {

namespace pg_keyring_statement {
// $1 proposed check value: the stored one (the proposed one when none was stored). No row
// when another server stored one at the same moment; asking again gives it.
inline constexpr const char* kClaimRoot = "keyring_claim_root";
// No values: the number of stored check values (0 or 1).
inline constexpr const char* kCountRoot = "keyring_count_root";
// $1 owner: waits for the owner's other keyring writes, so that counting and naming its keys
// is exact across servers.
inline constexpr const char* kLockOwner = "keyring_lock_owner";
// $1 owner, $2 name, $3 type, $4 exportable, $5 deletion_allowed ('t'/'f'), $6 material,
// $7 limit (0: none), $8 root check: one row (root_ok, taken, held, key columns or NULLs).
inline constexpr const char* kCreate = "keyring_create";
// $1 owner, $2 name: key columns and the latest version's material.
inline constexpr const char* kFind = "keyring_find";
// $1 key id, $2 versions as an array literal ("{1,3}"): version, created_at, material.
inline constexpr const char* kListedVersions = "keyring_listed_versions";
// $1 key id: version, created_at, '' / material.
inline constexpr const char* kAllVersions = "keyring_all_versions";
inline constexpr const char* kAllVersionsWithMaterial = "keyring_all_versions_material";
// $1 owner, $2 after name, $3 limit: key columns by name (byte order).
inline constexpr const char* kOwnerKeys = "keyring_owner_keys";
// $1 after id, $2 owner or '', $3 limit: key columns by id.
inline constexpr const char* kAllKeys = "keyring_all_keys";
// $1 key id, $2 expected latest, $3 material, $4 root check: one row (root_ok, exists, key
// columns after the rotation or NULLs).
inline constexpr const char* kAddVersion = "keyring_add_version";
// $1 owner, $2 name, $3 min_decryption_version or '', $4 deletion_allowed ('t'/'f'/''),
// $5 make exportable ('t'/'f'): no row when missing, else (latest_version, key columns after
// the change or NULLs when min_decryption_version was above the latest).
inline constexpr const char* kUpdate = "keyring_update";
// $1 owner, $2 name: no row when missing, else (deleted count, key columns as they were).
inline constexpr const char* kDelete = "keyring_delete";
}  // namespace pg_keyring_statement

const std::vector<PgPreparedStatement>& pg_keyring_statements();

// Reads the key columns of row `row` starting at `column` (ten columns, as every statement
// above returns them).
ovx::Result<NamedKeyRow> read_pg_named_key(const PgResult& result, int row, int column);

}  // namespace ovx::api
