// X-Wing on the library's own ML-KEM-768 (the seed-based FIPS 203 internals) and SHA-3, and
// libsodium's X25519.
#include "ovx/crypto/xwing.h"

#include <algorithm>

#include "curve25519.h"
#include "mlkem/ml_kem.h"
#include "secret_random.h"
#include "sha3/keccak.h"

namespace ovx::xwing {
namespace {

constexpr std::size_t kMlKemPublicKeyBytes = mlkem::kEncapsulationKeyBytes;  // 1184
constexpr std::size_t kMlKemCiphertextBytes = mlkem::kCiphertextBytes;       // 1088
static_assert(kPublicKeyBytes == kMlKemPublicKeyBytes + 32);
static_assert(kCiphertextBytes == kMlKemCiphertextBytes + 32);

// "\./" "/^\": the combiner's label.
constexpr std::uint8_t kXWingLabel[6] = {0x5c, 0x2e, 0x2f, 0x2f, 0x5e, 0x5c};

// expandDecapsulationKey without the ML-KEM key pair itself: SHAKE256(sk, 96 bytes) gives the
// ML-KEM seeds d and z (bytes 0-63) and the X25519 secret (64-95).
struct Expanded {
  SecretArray<96> bytes;
  std::span<const std::uint8_t, 32> d() const { return bytes.span().subspan<0, 32>(); }
  std::span<const std::uint8_t, 32> z() const { return bytes.span().subspan<32, 32>(); }
  std::span<const std::uint8_t, 32> sk_X() const { return bytes.span().subspan<64, 32>(); }
};

Expanded expand(std::span<const std::uint8_t> sk) {
  Expanded e;
  sha3::SHAKE256({sk}, e.bytes.span());
  return e;
}

// Combiner: SHA3-256(ss_M || ss_X || ct_X || pk_X || XWingLabel).
SharedSecret Combiner(std::span<const std::uint8_t, 32> ss_M,
                      std::span<const std::uint8_t, 32> ss_X,
                      std::span<const std::uint8_t, 32> ct_X,
                      std::span<const std::uint8_t, 32> pk_X) {
  SharedSecret ss;
  sha3::SHA3_256({ss_M, ss_X, ct_X, pk_X, kXWingLabel}, ss.span());
  return ss;
}

}  // namespace

Result<KeyPair> generate_key_pair() {
  SecretBytes sk(kSecretKeyBytes);
  crypto_internal::fill_secret_random(sk);
  auto pk = public_key_from_seed(sk);
  if (!pk) return pk.error();
  return KeyPair{std::move(*pk), std::move(sk)};
}

Result<Bytes> public_key_from_seed(std::span<const std::uint8_t> secret_key) {
  if (secret_key.size() != kSecretKeyBytes) return Error("Invalid X-Wing secret key length");
  const Expanded e = expand(secret_key);
  Bytes pk(kPublicKeyBytes);
  const auto pk_M = mlkem::EncapsulationKeyFromSeed(e.d());
  std::copy(pk_M.begin(), pk_M.end(), pk.begin());
  curve25519::X25519Base(e.sk_X(),
                         std::span<std::uint8_t, 32>(pk.data() + kMlKemPublicKeyBytes, 32));
  return pk;
}

Result<Encapsulation> encapsulate(std::span<const std::uint8_t> public_key) {
  SecretArray<kEncapsulationSeedBytes> eseed;
  crypto_internal::fill_secret_random(eseed.span());
  return encapsulate_derandomized(public_key, eseed.span());
}

Result<Encapsulation> encapsulate_derandomized(std::span<const std::uint8_t> public_key,
                                               std::span<const std::uint8_t> eseed) {
  if (public_key.size() != kPublicKeyBytes) return Error("Invalid X-Wing public key length");
  if (eseed.size() != kEncapsulationSeedBytes)
    return Error("Invalid X-Wing encapsulation seed length");
  const std::span<const std::uint8_t, kMlKemPublicKeyBytes> pk_M(public_key.data(),
                                                                 kMlKemPublicKeyBytes);
  const std::span<const std::uint8_t, 32> pk_X(public_key.data() + kMlKemPublicKeyBytes, 32);
  // ML-KEM-768.Encaps must refuse an encapsulation key that fails the check of FIPS 203 7.2.
  if (!mlkem::EncapsulationKeyModulusCheck(pk_M)) {
    return Error("Invalid X-Wing public key: ML-KEM coefficient not reduced modulo q");
  }
  const std::span<const std::uint8_t, 32> m(eseed.data(), 32);
  const std::span<const std::uint8_t, 32> ek_X(eseed.data() + 32, 32);

  Encapsulation out{Bytes(kCiphertextBytes), {}};
  const std::span<std::uint8_t, 32> ct_X(out.ciphertext.data() + kMlKemCiphertextBytes, 32);
  curve25519::X25519Base(ek_X, ct_X);
  SecretArray<32> ss_X;
  (void)curve25519::X25519(ek_X, pk_X, ss_X.span());
  const mlkem::EncapsOutput M = mlkem::Encaps_internal(pk_M, m);
  std::copy(M.c.begin(), M.c.end(), out.ciphertext.begin());
  out.shared_secret = Combiner(M.K.span(), ss_X.span(), ct_X, pk_X);
  return out;
}

Result<SharedSecret> decapsulate(std::span<const std::uint8_t> ciphertext,
                                 std::span<const std::uint8_t> secret_key) {
  if (secret_key.size() != kSecretKeyBytes) return Error("Invalid X-Wing secret key length");
  if (ciphertext.size() != kCiphertextBytes) return Error("Invalid X-Wing ciphertext length");
  const Expanded e = expand(secret_key);
  const std::span<const std::uint8_t, kMlKemCiphertextBytes> ct_M(ciphertext.data(),
                                                                  kMlKemCiphertextBytes);
  const std::span<const std::uint8_t, 32> ct_X(ciphertext.data() + kMlKemCiphertextBytes, 32);
  std::array<std::uint8_t, 32> pk_X;
  curve25519::X25519Base(e.sk_X(), pk_X);
  const SecretArray<32> ss_M = mlkem::DecapsFromSeed(e.d(), e.z(), ct_M);
  SecretArray<32> ss_X;
  (void)curve25519::X25519(e.sk_X(), ct_X, ss_X.span());
  return Combiner(ss_M.span(), ss_X.span(), ct_X, pk_X);
}

Result<DecapsulationKey> DecapsulationKey::create(std::span<const std::uint8_t> secret_key) {
  if (secret_key.size() != kSecretKeyBytes) return Error("Invalid X-Wing secret key length");
  const Expanded e = expand(secret_key);
  auto mlkem_key = kyber_kem::DecapsulationKey::create(e.bytes.span().first<64>());
  if (!mlkem_key) return mlkem_key.error();
  DecapsulationKey key(std::move(*mlkem_key));
  std::copy(e.sk_X().begin(), e.sk_X().end(), key.sk_X_.span().begin());
  curve25519::X25519Base(e.sk_X(), key.pk_X_);
  return key;
}

Result<SharedSecret> DecapsulationKey::decapsulate(std::span<const std::uint8_t> ciphertext) const {
  if (ciphertext.size() != kCiphertextBytes) return Error("Invalid X-Wing ciphertext length");
  const std::span<const std::uint8_t, kMlKemCiphertextBytes> ct_M(ciphertext.data(),
                                                                  kMlKemCiphertextBytes);
  const std::span<const std::uint8_t, 32> ct_X(ciphertext.data() + kMlKemCiphertextBytes, 32);
  auto ss_M = mlkem_.decapsulate(ct_M);
  if (!ss_M) return ss_M.error();
  SecretArray<32> ss_X;
  (void)curve25519::X25519(sk_X_.span(), ct_X, ss_X.span());
  return Combiner(ss_M->span(), ss_X.span(), ct_X, pk_X_);
}

}  // namespace ovx::xwing
