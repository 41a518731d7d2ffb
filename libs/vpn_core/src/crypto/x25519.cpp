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

}  // namespace ovx::x25519
