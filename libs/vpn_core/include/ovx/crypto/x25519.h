// Ephemeral X25519 key pairs (RFC 7748).
#pragma once

#include <cstddef>

#include "ovx/error.h"
#include "ovx/secret.h"

namespace ovx::x25519 {

inline constexpr std::size_t kKeyBytes = 32;

struct KeyPair {
  SecretArray<kKeyBytes> secret_key;  // wiped when released
  Bytes public_key;                   // 32 bytes
};

// Draws a 32-byte secret from the OS random source and computes its public key (the base point
// multiplied by the clamped scalar). Fails only when the random source or the X25519 library
// fails.
Result<KeyPair> generate_key_pair();

}  // namespace ovx::x25519
