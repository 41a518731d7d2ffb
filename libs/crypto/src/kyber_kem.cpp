// ML-KEM.KeyGen, ML-KEM.Encaps and ML-KEM.Decaps (FIPS 203, Algorithms 19-21) with the
// 64-byte seed as the secret key.
#include "ovx/crypto/kyber_kem.h"

#include <algorithm>

#include "mlkem/ml_kem.h"
#include "secret_random.h"

namespace ovx::kyber_kem {
namespace {

static_assert(kPublicKeyBytes == mlkem::kEncapsulationKeyBytes);
static_assert(kCiphertextBytes == mlkem::kCiphertextBytes);
static_assert(kSharedSecretBytes == mlkem::kSharedSecretBytes);

}  // namespace

Result<KeyPair> keygen() {
  SecretBytes seed(kSecretKeyBytes);
  crypto_internal::fill_secret_random(seed);
  // Only ek leaves: dk is derived from the seed again when it is needed.
  const std::span<const std::uint8_t, 32> d(seed.data(), 32);
  const auto ek = mlkem::EncapsulationKeyFromSeed(d);
  return KeyPair{Bytes(ek.begin(), ek.end()), std::move(seed)};
}

Result<void> check_public_key(std::span<const std::uint8_t> public_key) {
  if (public_key.size() != kPublicKeyBytes) {
    return Error("Invalid encapsulation key length");
  }
  const std::span<const std::uint8_t, kPublicKeyBytes> ek(public_key.data(), kPublicKeyBytes);
  if (!mlkem::EncapsulationKeyModulusCheck(ek)) {
    return Error("Invalid encapsulation key: coefficient not reduced modulo q");
  }
  return {};
}

Result<Encapsulation> encapsulate(std::span<const std::uint8_t> public_key) {
  if (auto valid = check_public_key(public_key); !valid) return valid.error();
  const std::span<const std::uint8_t, kPublicKeyBytes> ek(public_key.data(), kPublicKeyBytes);
  SecretArray<32> m;
  crypto_internal::fill_secret_random(m.span());
  mlkem::EncapsOutput out = mlkem::Encaps_internal(ek, m.span());
  return Encapsulation{Bytes(out.c.begin(), out.c.end()), std::move(out.K)};
}

Result<SharedSecret> decapsulate(std::span<const std::uint8_t> ciphertext,
                                 std::span<const std::uint8_t> secret_key) {
  if (secret_key.size() != kSecretKeyBytes) return Error("Invalid secret key length");
  if (ciphertext.size() != kCiphertextBytes) return Error("Invalid ciphertext length");
  const std::span<const std::uint8_t, 32> d(secret_key.data(), 32);
  const std::span<const std::uint8_t, 32> z(secret_key.data() + 32, 32);
  const std::span<const std::uint8_t, kCiphertextBytes> c(ciphertext.data(), kCiphertextBytes);
  return mlkem::DecapsFromSeed(d, z, c);
}

DecapsulationKey::DecapsulationKey()
    : expanded_(std::make_unique<mlkem::ExpandedDecapsulationKey>()) {}
DecapsulationKey::DecapsulationKey(DecapsulationKey&&) noexcept = default;
DecapsulationKey& DecapsulationKey::operator=(DecapsulationKey&&) noexcept = default;
DecapsulationKey::~DecapsulationKey() = default;

Result<DecapsulationKey> DecapsulationKey::create(std::span<const std::uint8_t> secret_key) {
  if (secret_key.size() != kSecretKeyBytes) return Error("Invalid secret key length");
  DecapsulationKey key;
  mlkem::ExpandDecapsulationKey(std::span<const std::uint8_t, 32>(secret_key.data(), 32),
                                std::span<const std::uint8_t, 32>(secret_key.data() + 32, 32),
                                *key.expanded_);
  return key;
}

Result<SharedSecret> DecapsulationKey::decapsulate(std::span<const std::uint8_t> ciphertext) const {
  if (ciphertext.size() != kCiphertextBytes) return Error("Invalid ciphertext length");
  return mlkem::DecapsExpanded(
      *expanded_, std::span<const std::uint8_t, kCiphertextBytes>(ciphertext.data(), kCiphertextBytes));
}

}  // namespace ovx::kyber_kem
