// Replacing an API key's secret while the key (its id, tier, usage and named keys) stays.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "db/api_key_record.h"

namespace ovx::api {

// The longest time the replaced secret may keep working.
inline constexpr int kMostRerollGraceSeconds = 86'400;

// The key's row afterwards (its new prefix), the new key text (shown once and kept nowhere but
// as its hash), and until when the replaced text still works (UTC, "YYYY-MM-DD HH:MM:SS"),
// absent when it stopped working at once.
struct RerolledKey {
  ApiKeyRecord record;
  std::string key;
  std::optional<std::string> replaced_until;
};

// No key has that id.
struct RerollNoSuchKey {};
// The key is revoked; a new secret does not bring it back.
struct RerollRevoked {};

using RerollOutcome = std::variant<RerolledKey, RerollNoSuchKey, RerollRevoked>;

// "test" for a key issued for the test environment, "live" otherwise, from its stored prefix.
std::string api_key_env_of(const ApiKeyRecord& record);

}  // namespace ovx::api
