// X25519 key pairs: the public key must be the one an independent implementation (OpenSSL)
// computes from the same secret, for fresh secrets every time.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "ovx/crypto/x25519.h"

namespace ovx::x25519 {
namespace {

std::vector<std::uint8_t> openssl_public_key(const SecretArray<kKeyBytes>& secret) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), kKeyBytes),
      &EVP_PKEY_free);
  std::vector<std::uint8_t> out(kKeyBytes);
  std::size_t length = out.size();
  EXPECT_TRUE(key && EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) == 1);
  return out;
}

TEST(X25519, PublicKeyMatchesOpenSslForFreshSecrets) {
  std::vector<std::uint8_t> previous;
  for (int i = 0; i < 20; ++i) {
    auto pair = generate_key_pair();
    ASSERT_TRUE(pair.has_value()) << pair.error().describe();
    EXPECT_EQ(pair->public_key, openssl_public_key(pair->secret_key));
    EXPECT_NE(pair->public_key, previous);
    previous = pair->public_key;
  }
}

}  // namespace
}  // namespace ovx::x25519
