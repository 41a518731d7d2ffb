// Issuing key texts and hashing them. Keys are stored only as hashes.
#pragma once

#include <string>
#include <string_view>

#include "ovx/error.h"

namespace ovx::api {

// Characters of a key kept in clear as its prefix ("ovx_live_" plus three hex digits).
inline constexpr std::size_t kApiKeyPrefixLength = 12;

// "ovx_{env}_" followed by 48 lowercase hex digits of 24 fresh random bytes, or an error when
// the random source fails.
ovx::Result<std::string> generate_api_key(std::string_view env);

// Lowercase hex SHA-256 of the key's bytes (64 characters).
std::string hash_api_key(std::string_view key);

// The stored prefix of a key: its first kApiKeyPrefixLength characters.
std::string api_key_prefix(std::string_view key);

}  // namespace ovx::api
