// Ephemeral X25519 key pairs (RFC 7748).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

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

using SharedSecret = SecretArray<kKeyBytes>;

// The Diffie-Hellman result of our secret key and the peer's 32-byte public key. Fails on a
// peer key of the wrong length and on an all-zero result (a low-order peer point), which would
// make the secret known to anyone.
Result<SharedSecret> shared_secret(const SecretArray<kKeyBytes>& secret_key,
                                   std::span<const std::uint8_t> peer_public_key);

}  // namespace ovx::x25519
