#include "ovx/crypto/x25519.h"

#include <openssl/evp.h>
#include "ovx/os_random.h"

#include <memory>

namespace ovx::x25519 {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }  // clears its copy of the secret
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

}  // namespace

Result<KeyPair> generate_key_pair() {
  KeyPair pair;
  if (!fill_os_random(pair.secret_key.span())) {
    return Error("Random source failed");
  }
  PkeyPtr key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, pair.secret_key.data(), kKeyBytes));
  if (!key) return Error("X25519 key setup failed");
  pair.public_key.resize(kKeyBytes);
  std::size_t length = kKeyBytes;
  if (EVP_PKEY_get_raw_public_key(key.get(), pair.public_key.data(), &length) != 1 ||
      length != kKeyBytes) {
    return Error("X25519 public key computation failed");
  }
  return pair;
}

}  // namespace ovx::x25519
