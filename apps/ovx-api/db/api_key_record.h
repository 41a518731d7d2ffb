// One row of api_keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/api_tier.h"
#include "db/statement.h"
#include "ovx/error.h"

namespace ovx::api {

struct ApiKeyRecord {
  std::int64_t id = 0;
  std::string key_hash;
  std::string key_prefix;
  std::string name;
  ApiTier tier;
  bool active = true;
  std::string created_at;                   // YYYY-MM-DD HH:MM:SS, UTC
  std::optional<std::string> last_used_at;  // same form; absent until the first lookup
};

// Reads the statement's current row by column name. Extra columns are ignored; a missing column
// or a value of the wrong type (including an unknown tier code) fails the whole read.
ovx::Result<ApiKeyRecord> read_api_key_record(const Statement& row);

}  // namespace ovx::api
