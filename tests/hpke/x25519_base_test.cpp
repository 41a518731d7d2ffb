// X25519(k, 9) by way of the Edwards form's fixed-base multiple: RFC 7748's key pairs, scalars
// that clamping must reshape, and random scalars against the Montgomery ladder.
#include <sodium.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "curve25519.h"
#include "vectors.h"

namespace {

using Key = std::array<std::uint8_t, 32>;

Key base_multiple(const Key& k) {
  Key out{};
  ovx::curve25519::X25519Base(k, out);
  return out;
}

Key ladder(const Key& k) {
  Key out{};
  EXPECT_EQ(crypto_scalarmult_curve25519_base(out.data(), k.data()), 0);
  return out;
}

Key key_from_hex(const std::string& hex) {
  const auto bytes = ovx::hpke::testing::from_hex(hex);
  Key k{};
  std::copy(bytes.begin(), bytes.end(), k.begin());
  return k;
}

TEST(X25519Base, Rfc7748KeyPairs) {
  // Section 6.1: Alice's and Bob's private keys and public keys.
  const std::pair<const char*, const char*> pairs[] = {
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
  };
  for (const auto& [secret, expected] : pairs) {
    EXPECT_EQ(base_multiple(key_from_hex(secret)), key_from_hex(expected)) << secret;
  }
}

TEST(X25519Base, AgreesWithTheLadder) {
  ASSERT_GE(sodium_init(), 0);
  // The extremes, scalars whose low three and top two bits clamping overrides, then random ones.
  std::vector<Key> scalars = {Key{}, key_from_hex(std::string(64, 'f')),
                              key_from_hex("07" + std::string(60, '0') + "80"),
                              key_from_hex("08" + std::string(60, '0') + "40")};
  Key random{};
  for (int i = 0; i < 2000; ++i) {
    randombytes_buf(random.data(), random.size());
    scalars.push_back(random);
  }
  for (std::size_t i = 0; i < scalars.size(); ++i) {
    ASSERT_EQ(base_multiple(scalars[i]), ladder(scalars[i])) << "scalar " << i;
  }
}

}  // namespace
