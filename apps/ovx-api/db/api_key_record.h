// One row of api_keys, as every store engine reports it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/api_tier.h"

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

}  // namespace ovx::api
