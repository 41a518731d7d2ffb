// The public key is one fixed-base scalar multiplication (curve25519::X25519Base, over
// libsodium), which needs no set-up beyond a cheap sodium_init(): through OpenSSL's EVP
// interface the same multiplication first fetched a key-management provider, most of a CLI
// command's start-up.
#include "ovx/crypto/x25519.h"

#include <sodium.h>

#include "curve25519.h"
#include "ovx/random_pool.h"

namespace ovx::x25519 {

static_assert(kKeyBytes == crypto_scalarmult_curve25519_BYTES);
static_assert(kKeyBytes == crypto_scalarmult_curve25519_SCALARBYTES);

Result<KeyPair> generate_key_pair() {
  // Idempotent and thread-safe; picks the implementation for this processor once.
  static const bool sodium_ready = sodium_init() >= 0;
  if (!sodium_ready) return Error("X25519 key setup failed");
  KeyPair pair;
  if (!fill_pooled_random(pair.secret_key.span())) {
    return Error("Random source failed");
  }
  pair.public_key.resize(kKeyBytes);
  // Clamps the scalar itself (RFC 7748, section 5).
  curve25519::X25519Base(pair.secret_key.span(),
                         std::span<std::uint8_t, kKeyBytes>(pair.public_key.data(), kKeyBytes));
  return pair;
}

Result<SharedSecret> shared_secret(const SecretArray<kKeyBytes>& secret_key,
                                   std::span<const std::uint8_t> peer_public_key) {
  if (peer_public_key.size() != kKeyBytes) return Error("Invalid X25519 public key length");
  static const bool sodium_ready = sodium_init() >= 0;
  if (!sodium_ready) return Error("X25519 key setup failed");
  SharedSecret secret;
  // libsodium refuses the all-zero result (a low-order peer point) with -1, comparing in
  // constant time.
  if (crypto_scalarmult_curve25519(secret.data(), secret_key.data(), peer_public_key.data()) != 0) {
    return Error("X25519 key agreement gave the all-zero secret");
  }
  return secret;
}

}  // namespace ovx::x25519
