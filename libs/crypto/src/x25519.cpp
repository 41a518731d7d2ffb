// The public key is one fixed-base scalar multiplication. It comes from libsodium, which
// needs no set-up beyond a cheap sodium_init(): through OpenSSL's EVP interface the same
// multiplication first fetched a key-management provider, most of a CLI command's start-up.
#include "ovx/crypto/x25519.h"

#include <sodium.h>

#include "ovx/os_random.h"

namespace ovx::x25519 {

static_assert(kKeyBytes == crypto_scalarmult_curve25519_BYTES);
static_assert(kKeyBytes == crypto_scalarmult_curve25519_SCALARBYTES);

Result<KeyPair> generate_key_pair() {
  // Idempotent and thread-safe; picks the implementation for this processor once.
  static const bool sodium_ready = sodium_init() >= 0;
  if (!sodium_ready) return Error("X25519 key setup failed");
  KeyPair pair;
  if (!fill_os_random(pair.secret_key.span())) {
    return Error("Random source failed");
  }
  pair.public_key.resize(kKeyBytes);
  // Clamps the scalar itself (RFC 7748, section 5).
  if (crypto_scalarmult_curve25519_base(pair.public_key.data(), pair.secret_key.data()) != 0) {
    return Error("X25519 public key computation failed");
  }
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
