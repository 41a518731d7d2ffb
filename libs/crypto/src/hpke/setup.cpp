// The setup functions of RFC 9180, section 5.1 (one per mode, chosen by the inputs), the
// single-shot API of section 6, and the suite and key-pair entry points.
#include <algorithm>

#include "hpke/aead.h"
#include "hpke/context.h"
#include "hpke/kem.h"
#include "ovx/crypto/hpke.h"

namespace ovx::hpke {
namespace {

bool auth_mode(Mode mode) { return mode == Mode::kAuth || mode == Mode::kAuthPsk; }

bool known_mode(Mode mode) { return static_cast<std::uint8_t>(mode) <= 3; }

// The mode's own inputs: a KEM that can do it, and the sender's key exactly in auth modes.
Result<void, HpkeError> check_mode(const Suite& suite, Mode mode,
                                   std::span<const std::uint8_t> sender_key) {
  if (!known_mode(mode)) return HpkeError(ErrorKind::kInvalidInput, "Unknown HPKE mode");
  if (!auth_mode(mode)) {
    if (!sender_key.empty()) {
      return HpkeError(ErrorKind::kInvalidInput, "Sender key given outside the auth modes");
    }
    return {};
  }
  if (!internal::kem_has_auth(suite.kem)) {
    return HpkeError(ErrorKind::kUnsupportedSuite, "The auth modes need DHKEM(X25519)");
  }
  if (sender_key.empty())
    return HpkeError(ErrorKind::kInvalidInput, "Auth mode without the sender's key");
  return {};
}

HpkeResult<SenderSetup> setup_sender_with(const Suite& suite, std::span<const std::uint8_t> pkR,
                                          const SenderInputs& in,
                                          std::span<const std::uint8_t> randomness) {
  if (auto ok = check_mode(suite, in.mode, in.sender_private_key); !ok) return ok.error();
  auto encapsulated = internal::Encap(suite.kem, pkR, in.sender_private_key, randomness);
  if (!encapsulated) return std::move(encapsulated).error();
  auto state = internal::KeySchedule(suite, in.mode, encapsulated->shared_secret, in.info, in.psk,
                                     in.psk_id, /*sender=*/true);
  if (!state) return std::move(state).error();
  return SenderSetup{std::move(encapsulated->enc), ContextAccess::sender(std::move(*state))};
}

}  // namespace

HpkeResult<Suite> make_suite(std::uint16_t kem_id, std::uint16_t kdf_id, std::uint16_t aead_id) {
  if (!internal::kem_supported(kem_id)) {
    return HpkeError(ErrorKind::kUnsupportedSuite, "Unsupported KEM id " + std::to_string(kem_id));
  }
  if (kdf_id != static_cast<std::uint16_t>(KdfId::kHkdfSha256)) {
    return HpkeError(ErrorKind::kUnsupportedSuite, "Unsupported KDF id " + std::to_string(kdf_id));
  }
  if (!internal::aead_supported(aead_id)) {
    return HpkeError(ErrorKind::kUnsupportedSuite,
                     "Unsupported AEAD id " + std::to_string(aead_id));
  }
  return Suite{static_cast<KemId>(kem_id), static_cast<KdfId>(kdf_id),
               static_cast<AeadId>(aead_id)};
}

KemSizes kem_sizes(KemId kem) {
  switch (kem) {
    case KemId::kX25519HkdfSha256:
      return {32, 32, 32, 32};
    case KemId::kMlKem768:
      return {32, 1088, 1184, 64};
    case KemId::kXWing:
      return {32, 1120, 1216, 32};
  }
  return {0, 0, 0, 0};
}

std::size_t ciphertext_overhead(AeadId aead) { return internal::aead_sizes(aead).tag; }

HpkeResult<KeyPair> generate_key_pair(KemId kem) {
  if (!internal::kem_supported(static_cast<std::uint16_t>(kem))) {
    return HpkeError(ErrorKind::kUnsupportedSuite, "Unsupported KEM");
  }
  return internal::GenerateKeyPair(kem);
}

HpkeResult<KeyPair> derive_key_pair(KemId kem, std::span<const std::uint8_t> ikm) {
  return internal::DeriveKeyPair(kem, ikm);
}

HpkeResult<Bytes> public_key_of(KemId kem, std::span<const std::uint8_t> private_key) {
  return internal::PublicKey(kem, private_key);
}

HpkeResult<SenderSetup> setup_sender(const Suite& suite, std::span<const std::uint8_t> public_key,
                                     const SenderInputs& inputs) {
  return setup_sender_with(suite, public_key, inputs, {});
}

HpkeResult<SenderSetup> setup_sender_derandomized(const Suite& suite,
                                                  std::span<const std::uint8_t> public_key,
                                                  const SenderInputs& inputs,
                                                  std::span<const std::uint8_t> randomness) {
  if (randomness.empty()) {
    return HpkeError(ErrorKind::kInvalidInput, "Derandomized setup without randomness");
  }
  return setup_sender_with(suite, public_key, inputs, randomness);
}

HpkeResult<RecipientContext> setup_recipient(const Suite& suite, std::span<const std::uint8_t> enc,
                                             std::span<const std::uint8_t> private_key,
                                             const RecipientInputs& inputs) {
  auto key = RecipientKey::create(suite.kem, private_key);
  if (!key) return std::move(key).error();
  return setup_recipient(suite, enc, *key, inputs);
}

HpkeResult<RecipientContext> setup_recipient(const Suite& suite, std::span<const std::uint8_t> enc,
                                             const RecipientKey& key,
                                             const RecipientInputs& inputs) {
  if (key.kem() != suite.kem) {
    return HpkeError(ErrorKind::kInvalidInput, "Private key for another KEM than the suite's");
  }
  if (auto ok = check_mode(suite, inputs.mode, inputs.sender_public_key); !ok) return ok.error();
  auto shared = internal::Decap(enc, key, inputs.sender_public_key);
  if (!shared) return std::move(shared).error();
  auto state = internal::KeySchedule(suite, inputs.mode, *shared, inputs.info, inputs.psk,
                                     inputs.psk_id, /*sender=*/false);
  if (!state) return std::move(state).error();
  return ContextAccess::recipient(std::move(*state));
}

HpkeResult<Sealed> seal(const Suite& suite, std::span<const std::uint8_t> public_key,
                        const SenderInputs& inputs, std::span<const std::uint8_t> aad,
                        std::span<const std::uint8_t> plaintext) {
  auto setup = setup_sender(suite, public_key, inputs);
  if (!setup) return std::move(setup).error();
  auto ciphertext = setup->context.seal(aad, plaintext);
  if (!ciphertext) return std::move(ciphertext).error();
  return Sealed{std::move(setup->enc), std::move(*ciphertext)};
}

HpkeResult<SecretBytes> open(const Suite& suite, std::span<const std::uint8_t> enc,
                             std::span<const std::uint8_t> private_key,
                             const RecipientInputs& inputs, std::span<const std::uint8_t> aad,
                             std::span<const std::uint8_t> ciphertext) {
  auto context = setup_recipient(suite, enc, private_key, inputs);
  if (!context) return std::move(context).error();
  return context->open(aad, ciphertext);
}

HpkeResult<SecretBytes> open(const Suite& suite, std::span<const std::uint8_t> enc,
                             const RecipientKey& key, const RecipientInputs& inputs,
                             std::span<const std::uint8_t> aad,
                             std::span<const std::uint8_t> ciphertext) {
  auto context = setup_recipient(suite, enc, key, inputs);
  if (!context) return std::move(context).error();
  return context->open(aad, ciphertext);
}

}  // namespace ovx::hpke
