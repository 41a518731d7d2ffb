// DHKEM(X25519, HKDF-SHA256) from RFC 9180 (sections 4.1 and 7.1), ML-KEM-768 and X-Wing as
// draft-ietf-hpke-pq maps them onto the same interface.
#include "hpke/kem.h"

#include <algorithm>

#include "curve25519.h"
#include "hpke/kdf.h"
#include "mlkem/ml_kem.h"
#include "ovx/crypto/kyber_kem.h"
#include "ovx/crypto/xwing.h"
#include "secret_random.h"

namespace ovx::hpke::internal {
namespace {

// suite_id = "KEM" || I2OSP(kem_id, 2)
struct KemSuiteId {
  std::uint8_t bytes[5];
  explicit KemSuiteId(KemId kem)
      : bytes{'K', 'E', 'M', static_cast<std::uint8_t>(static_cast<std::uint16_t>(kem) >> 8),
              static_cast<std::uint8_t>(kem)} {}
  ByteView view() const { return bytes; }
};

HpkeError invalid_public_key(const char* why) {
  return HpkeError(ErrorKind::kInvalidPublicKey, std::string("Invalid public key: ") + why);
}

HpkeError invalid_private_key() {
  return HpkeError(ErrorKind::kInvalidPrivateKey, "Invalid private key length");
}

using Bytes32 = std::span<const std::uint8_t, 32>;

Bytes32 fixed32(std::span<const std::uint8_t> b) { return Bytes32(b.data(), 32); }

// --- DHKEM(X25519, HKDF-SHA256) ---------------------------------------------------------

constexpr KemId kX25519 = KemId::kX25519HkdfSha256;
constexpr std::size_t kX25519Bytes = 32;

// DeriveKeyPair for X25519 (section 7.1.3): the scalar is LabeledExpand of the ikm's PRK,
// used as it is (X25519 clamps).
SecretArray<32> x25519_derive_secret(std::span<const std::uint8_t> ikm) {
  const KemSuiteId suite(kX25519);
  Prk dkp_prk;
  LabeledExtract(suite.view(), {}, "dkp_prk", {ikm}, dkp_prk);
  SecretArray<32> sk;
  LabeledExpand(dkp_prk, suite.view(), "sk", {}, sk.span());
  return sk;
}

Bytes x25519_public(Bytes32 sk) {
  Bytes pk(kX25519Bytes);
  curve25519::X25519Base(sk, std::span<std::uint8_t, 32>(pk.data(), 32));
  return pk;
}

// ExtractAndExpand(dh, kem_context).
SharedSecret extract_and_expand(ByteView dh, ByteParts kem_context) {
  const KemSuiteId suite(kX25519);
  Prk eae_prk;
  LabeledExtract(suite.view(), {}, "eae_prk", {dh}, eae_prk);
  SharedSecret shared;
  LabeledExpand(eae_prk, suite.view(), "shared_secret", kem_context, shared.span());
  return shared;
}

HpkeResult<Encapsulated> x25519_encap(std::span<const std::uint8_t> pkR,
                                      std::span<const std::uint8_t> skS,
                                      std::span<const std::uint8_t> randomness) {
  if (pkR.size() != kX25519Bytes) return invalid_public_key("X25519 key length");
  if (!skS.empty() && skS.size() != kX25519Bytes) return invalid_private_key();
  SecretArray<32> skE;
  if (randomness.empty()) {
    crypto_internal::fill_secret_random(skE.span());
  } else {
    skE = x25519_derive_secret(randomness);
  }
  Encapsulated out;
  out.enc = x25519_public(skE.span());
  // dh = DH(skE, pkR), followed by DH(skS, pkR) in AuthEncap.
  SecretArray<64> dh;
  const std::span<std::uint8_t, 32> dh_e = dh.span().subspan<0, 32>();
  const std::span<std::uint8_t, 32> dh_s = dh.span().subspan<32, 32>();
  if (!curve25519::X25519(skE.span(), fixed32(pkR), dh_e)) {
    return invalid_public_key("X25519 key of small order");
  }
  if (skS.empty()) {
    out.shared_secret = extract_and_expand(dh.span().first(32), {out.enc, pkR});
    return out;
  }
  if (!curve25519::X25519(fixed32(skS), fixed32(pkR), dh_s)) {
    return invalid_public_key("X25519 key of small order");
  }
  const Bytes pkS = x25519_public(fixed32(skS));
  out.shared_secret = extract_and_expand(dh.span(), {out.enc, pkR, pkS});
  return out;
}

HpkeResult<SharedSecret> x25519_decap(std::span<const std::uint8_t> enc, const RecipientKey& key,
                                      std::span<const std::uint8_t> pkS) {
  const auto skR = fixed32(RecipientKeyAccess::private_key(key));
  const Bytes& pkR = RecipientKeyAccess::dhkem_public_key(key);
  if (!pkS.empty() && pkS.size() != kX25519Bytes) return invalid_public_key("X25519 key length");
  if (enc.size() != kX25519Bytes) return decryption_failed();
  SecretArray<64> dh;
  if (!curve25519::X25519(skR, fixed32(enc), dh.span().subspan<0, 32>())) {
    return decryption_failed();
  }
  if (pkS.empty()) return extract_and_expand(dh.span().first(32), {enc, pkR});
  if (!curve25519::X25519(skR, fixed32(pkS), dh.span().subspan<32, 32>())) {
    return invalid_public_key("X25519 key of small order");
  }
  return extract_and_expand(dh.span(), {enc, pkR, pkS});
}

// --- ML-KEM-768 -------------------------------------------------------------------------

constexpr std::size_t kMlKemPrivateKeyBytes = 64;  // d || z

HpkeResult<Encapsulated> mlkem_encap(std::span<const std::uint8_t> pkR,
                                     std::span<const std::uint8_t> randomness) {
  if (pkR.size() != mlkem::kEncapsulationKeyBytes)
    return invalid_public_key("ML-KEM-768 key length");
  const std::span<const std::uint8_t, mlkem::kEncapsulationKeyBytes> ek(pkR.data(), pkR.size());
  if (!mlkem::EncapsulationKeyModulusCheck(ek)) {
    return invalid_public_key("ML-KEM-768 coefficient not reduced modulo q");
  }
  SecretArray<32> m;
  if (randomness.empty()) {
    crypto_internal::fill_secret_random(m.span());
  } else if (randomness.size() == m.size()) {
    std::copy(randomness.begin(), randomness.end(), m.data());
  } else {
    return HpkeError(ErrorKind::kInvalidInput,
                     "ML-KEM-768 encapsulation randomness must be 32 bytes");
  }
  mlkem::EncapsOutput encaps = mlkem::Encaps_internal(ek, m.span());
  return Encapsulated{std::move(encaps.K), Bytes(encaps.c.begin(), encaps.c.end())};
}

HpkeResult<SharedSecret> mlkem_decap(std::span<const std::uint8_t> enc, const RecipientKey& key) {
  if (enc.size() != mlkem::kCiphertextBytes) return decryption_failed();
  auto shared = RecipientKeyAccess::mlkem(key).decapsulate(enc);
  if (!shared) return decryption_failed();
  return std::move(*shared);
}

// --- X-Wing -----------------------------------------------------------------------------

HpkeResult<Encapsulated> xwing_encap(std::span<const std::uint8_t> pkR,
                                     std::span<const std::uint8_t> randomness) {
  if (pkR.size() != xwing::kPublicKeyBytes) return invalid_public_key("X-Wing key length");
  if (!randomness.empty() && randomness.size() != xwing::kEncapsulationSeedBytes) {
    return HpkeError(ErrorKind::kInvalidInput, "X-Wing encapsulation randomness must be 64 bytes");
  }
  auto encaps = randomness.empty() ? xwing::encapsulate(pkR)
                                   : xwing::encapsulate_derandomized(pkR, randomness);
  // With the lengths checked, the modulus check is the only way left to fail.
  if (!encaps) return invalid_public_key("ML-KEM-768 coefficient not reduced modulo q");
  return Encapsulated{std::move(encaps->shared_secret), std::move(encaps->ciphertext)};
}

HpkeResult<SharedSecret> xwing_decap(std::span<const std::uint8_t> enc, const RecipientKey& key) {
  if (enc.size() != xwing::kCiphertextBytes) return decryption_failed();
  auto shared = RecipientKeyAccess::xwing(key).decapsulate(enc);
  if (!shared) return decryption_failed();
  return std::move(*shared);
}

}  // namespace

bool kem_supported(std::uint16_t kem_id) {
  switch (static_cast<KemId>(kem_id)) {
    case KemId::kX25519HkdfSha256:
    case KemId::kMlKem768:
    case KemId::kXWing:
      return true;
  }
  return false;
}

bool kem_has_auth(KemId kem) { return kem == kX25519; }

HpkeError decryption_failed() {
  return HpkeError(ErrorKind::kDecryptionFailed, "Decryption failed");
}

HpkeResult<KeyPair> DeriveKeyPair(KemId kem, std::span<const std::uint8_t> ikm) {
  switch (kem) {
    case KemId::kX25519HkdfSha256: {
      const SecretArray<32> sk = x25519_derive_secret(ikm);
      return KeyPair{x25519_public(sk.span()), SecretBytes(sk.begin(), sk.end())};
    }
    case KemId::kMlKem768:
    case KemId::kXWing: {
      // The PQ draft's DeriveKeyPair: the private key is SHAKE256 LabeledDerive of the ikm
      // under the KEM's suite_id, Nsk bytes long.
      SecretBytes sk(kem == KemId::kMlKem768 ? kMlKemPrivateKeyBytes : xwing::kSecretKeyBytes);
      Shake256LabeledDerive(KemSuiteId(kem).view(), ikm, "DeriveKeyPair", {}, sk);
      auto pk = PublicKey(kem, sk);
      if (!pk) return pk.error();
      return KeyPair{std::move(*pk), std::move(sk)};
    }
  }
  return HpkeError(ErrorKind::kUnsupportedSuite, "Unsupported KEM");
}

HpkeResult<KeyPair> GenerateKeyPair(KemId kem) {
  SecretBytes sk(kem_sizes(kem).private_key);
  crypto_internal::fill_secret_random(sk);
  auto pk = PublicKey(kem, sk);
  if (!pk) return pk.error();
  return KeyPair{std::move(*pk), std::move(sk)};
}

HpkeResult<Bytes> PublicKey(KemId kem, std::span<const std::uint8_t> sk) {
  switch (kem) {
    case KemId::kX25519HkdfSha256:
      if (sk.size() != kX25519Bytes) return invalid_private_key();
      return x25519_public(fixed32(sk));
    case KemId::kMlKem768: {
      if (sk.size() != kMlKemPrivateKeyBytes) return invalid_private_key();
      const auto ek = mlkem::EncapsulationKeyFromSeed(fixed32(sk.first(32)));
      return Bytes(ek.begin(), ek.end());
    }
    case KemId::kXWing: {
      auto pk = xwing::public_key_from_seed(sk);
      if (!pk) return invalid_private_key();
      return std::move(*pk);
    }
  }
  return HpkeError(ErrorKind::kUnsupportedSuite, "Unsupported KEM");
}

HpkeResult<Encapsulated> Encap(KemId kem, std::span<const std::uint8_t> pkR,
                               std::span<const std::uint8_t> skS,
                               std::span<const std::uint8_t> randomness) {
  switch (kem) {
    case KemId::kX25519HkdfSha256:
      return x25519_encap(pkR, skS, randomness);
    case KemId::kMlKem768:
      return mlkem_encap(pkR, randomness);
    case KemId::kXWing:
      return xwing_encap(pkR, randomness);
  }
  return HpkeError(ErrorKind::kUnsupportedSuite, "Unsupported KEM");
}

HpkeResult<SharedSecret> Decap(std::span<const std::uint8_t> enc, const RecipientKey& skR,
                               std::span<const std::uint8_t> pkS) {
  switch (skR.kem()) {
    case KemId::kX25519HkdfSha256:
      return x25519_decap(enc, skR, pkS);
    case KemId::kMlKem768:
      return mlkem_decap(enc, skR);
    case KemId::kXWing:
      return xwing_decap(enc, skR);
  }
  return HpkeError(ErrorKind::kUnsupportedSuite, "Unsupported KEM");
}

}  // namespace ovx::hpke::internal

namespace ovx::hpke {

HpkeResult<RecipientKey> RecipientKey::create(KemId kem,
                                              std::span<const std::uint8_t> private_key) {
  if (!internal::kem_supported(static_cast<std::uint16_t>(kem))) {
    return HpkeError(ErrorKind::kUnsupportedSuite, "Unsupported KEM");
  }
  if (private_key.size() != kem_sizes(kem).private_key) return internal::invalid_private_key();
  RecipientKey key(kem);
  key.private_key_.assign(private_key.begin(), private_key.end());
  if (kem == KemId::kX25519HkdfSha256) {
    key.dhkem_public_key_ = internal::x25519_public(internal::fixed32(private_key));
  } else if (kem == KemId::kXWing) {
    auto expanded = xwing::DecapsulationKey::create(private_key);
    if (!expanded) return internal::invalid_private_key();
    key.xwing_.emplace(std::move(*expanded));
  } else if (kem == KemId::kMlKem768) {
    auto expanded = kyber_kem::DecapsulationKey::create(private_key);
    if (!expanded) return internal::invalid_private_key();
    key.mlkem_.emplace(std::move(*expanded));
  }
  return key;
}

}  // namespace ovx::hpke
