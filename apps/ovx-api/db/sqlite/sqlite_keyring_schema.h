// The SQLite tables beyond the key store's own, each applied when its feature is first used, so
// a file that never used them keeps exactly the key store's schema. Every statement is
// conditional, like the key store's script.
#pragma once

namespace ovx::api {

// The keyring: root key check value, named keys and their versions. keyring_keys.owner_id has
// no foreign key, like on PostgreSQL (see pg_schema.cpp); owners are never deleted.
extern const char* const kKeyringSchemaScript;

// Secrets replaced by a reroll, until their grace ends.
extern const char* const kRerollGraceSchemaScript;

}  // namespace ovx::api
