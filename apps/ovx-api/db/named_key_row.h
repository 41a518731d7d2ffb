// Rows of the keyring tables as every store engine reports them.
#pragma once

#include <cstdint>
#include <string>

namespace ovx::api {

// One named key (keyring_keys), metadata only.
struct NamedKeyRow {
  std::int64_t id = 0;     // row id, never reused, so caches can tell a re-created name apart
  std::int64_t owner = 0;  // api_keys.id of the key that created it
  std::string name;
  std::string type;
  bool exportable = false;
  bool deletion_allowed = false;
  std::int64_t min_decryption_version = 1;
  std::int64_t latest_version = 1;
  // Counts the key's changes: every rotation and update adds one, so a server holding an older
  // figure knows its cached versions are stale.
  std::int64_t generation = 1;
  std::string created_at;  // YYYY-MM-DD HH:MM:SS, UTC
};

// One version of a named key (keyring_versions).
struct KeyVersionRow {
  std::int64_t version = 0;
  std::string created_at;  // YYYY-MM-DD HH:MM:SS, UTC
  std::string material;    // Base64 of the wrapped material; empty when not asked for
};

}  // namespace ovx::api
