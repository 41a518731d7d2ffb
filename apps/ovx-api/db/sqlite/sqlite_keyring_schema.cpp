#include "db/sqlite/sqlite_keyring_schema.h"

namespace ovx::api {

const char* const kKeyringSchemaScript = R"sql(
CREATE TABLE IF NOT EXISTS keyring_root (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    check_value TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS keyring_keys (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    owner_id INTEGER NOT NULL,
    name TEXT NOT NULL,
    type TEXT NOT NULL,
    exportable INTEGER NOT NULL DEFAULT 0,
    deletion_allowed INTEGER NOT NULL DEFAULT 0,
    min_decryption_version INTEGER NOT NULL DEFAULT 1,
    latest_version INTEGER NOT NULL DEFAULT 1,
    generation INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (owner_id, name)
);
CREATE TABLE IF NOT EXISTS keyring_versions (
    key_id INTEGER NOT NULL REFERENCES keyring_keys(id) ON DELETE CASCADE,
    version INTEGER NOT NULL,
    material TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (key_id, version)
) WITHOUT ROWID;
)sql";

const char* const kRerollGraceSchemaScript = R"sql(
CREATE TABLE IF NOT EXISTS api_key_grace (
    key_hash TEXT PRIMARY KEY,
    api_key_id INTEGER NOT NULL REFERENCES api_keys(id),
    expires_at TEXT NOT NULL
);
)sql";

}  // namespace ovx::api
