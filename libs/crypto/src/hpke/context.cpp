#include "hpke/context.h"

#include <limits>

#include "hpke/kdf.h"

namespace ovx::hpke {
namespace internal {
namespace {

constexpr std::size_t kMinPskBytes = 32;

HpkeError invalid_input(const char* why) { return HpkeError(ErrorKind::kInvalidInput, why); }

// VerifyPSKInputs, with the PSK's length as the one check of its entropy a library can make.
Result<void, HpkeError> VerifyPSKInputs(Mode mode, std::span<const std::uint8_t> psk,
                                        std::span<const std::uint8_t> psk_id) {
  const bool got_psk = !psk.empty();
  const bool got_psk_id = !psk_id.empty();
  if (got_psk != got_psk_id)
    return invalid_input("Inconsistent PSK inputs: psk and psk_id go together");
  const bool psk_mode = mode == Mode::kPsk || mode == Mode::kAuthPsk;
  if (got_psk && !psk_mode) return invalid_input("PSK input provided when not needed");
  if (!got_psk && psk_mode) return invalid_input("Missing required PSK input");
  if (got_psk && psk.size() < kMinPskBytes) return invalid_input("PSK shorter than 32 bytes");
  return {};
}

// ComputeNonce(seq): base_nonce XOR I2OSP(seq, Nn).
void compute_nonce(const ContextState& s, std::span<std::uint8_t, 12> nonce) {
  for (std::size_t i = 0; i < 12; ++i) nonce[i] = s.base_nonce[i];
  for (std::size_t i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(s.seq >> (8 * i));
}

// The sequence number is 64 bits, short of the nonce's 96 as RFC 9180 allows: its last value
// is never used, so the error comes before any nonce could repeat.
bool seq_exhausted(const ContextState& s) {
  return s.seq == std::numeric_limits<std::uint64_t>::max();
}

HpkeResult<SecretBytes> export_from(const ContextState& s,
                                    std::span<const std::uint8_t> exporter_context,
                                    std::size_t length) {
  if (length > kMaxExpandBytes) return invalid_input("Export length over 255 * Nh");
  SecretBytes out(length);
  LabeledExpand(s.exporter_secret, s.suite_id, "sec", {exporter_context}, out);
  return out;
}

}  // namespace

SuiteId hpke_suite_id(const Suite& suite) {
  const auto kem = static_cast<std::uint16_t>(suite.kem);
  const auto kdf = static_cast<std::uint16_t>(suite.kdf);
  const auto aead = static_cast<std::uint16_t>(suite.aead);
  return {'H',
          'P',
          'K',
          'E',
          static_cast<std::uint8_t>(kem >> 8),
          static_cast<std::uint8_t>(kem),
          static_cast<std::uint8_t>(kdf >> 8),
          static_cast<std::uint8_t>(kdf),
          static_cast<std::uint8_t>(aead >> 8),
          static_cast<std::uint8_t>(aead)};
}

HpkeResult<std::unique_ptr<ContextState>> KeySchedule(const Suite& suite, Mode mode,
                                                      const SharedSecret& shared_secret,
                                                      std::span<const std::uint8_t> info,
                                                      std::span<const std::uint8_t> psk,
                                                      std::span<const std::uint8_t> psk_id,
                                                      bool sender) {
  if (auto valid = VerifyPSKInputs(mode, psk, psk_id); !valid) return valid.error();
  auto s = std::make_unique<ContextState>();
  s->suite = suite;
  s->suite_id = hpke_suite_id(suite);

  // key_schedule_context = mode || psk_id_hash || info_hash
  std::uint8_t context[1 + 2 * kNh];
  context[0] = static_cast<std::uint8_t>(mode);
  Prk hash;
  LabeledExtract(s->suite_id, {}, "psk_id_hash", {psk_id}, hash);
  std::copy(hash.begin(), hash.end(), context + 1);
  LabeledExtract(s->suite_id, {}, "info_hash", {info}, hash);
  std::copy(hash.begin(), hash.end(), context + 1 + kNh);

  Prk secret;
  LabeledExtract(s->suite_id, shared_secret.span(), "secret", {psk}, secret);
  const AeadSizes sizes = aead_sizes(suite.aead);
  if (suite.aead != AeadId::kExportOnly) {
    SecretArray<32> key;
    const std::span<std::uint8_t> key_bytes = key.span().first(sizes.key);
    LabeledExpand(secret, s->suite_id, "key", {context}, key_bytes);
    LabeledExpand(secret, s->suite_id, "base_nonce", {context}, s->base_nonce.span());
    s->aead = Aead::create(suite.aead, key_bytes, sender);
    if (!s->aead)
      return HpkeError(ErrorKind::kUnsupportedSuite, "AEAD unavailable in the cipher library");
  }
  LabeledExpand(secret, s->suite_id, "exp", {context}, s->exporter_secret.span());
  return s;
}

}  // namespace internal

using internal::ContextState;

SenderContext::SenderContext(std::unique_ptr<ContextState> state) : state_(std::move(state)) {}
SenderContext::SenderContext(SenderContext&&) noexcept = default;
SenderContext& SenderContext::operator=(SenderContext&&) noexcept = default;
SenderContext::~SenderContext() = default;

HpkeResult<Bytes> SenderContext::seal(std::span<const std::uint8_t> aad,
                                      std::span<const std::uint8_t> plaintext) {
  ContextState& s = *state_;
  if (!s.aead) return internal::invalid_input("An export-only context seals nothing");
  if (internal::seq_exhausted(s)) {
    return HpkeError(ErrorKind::kMessageLimitReached,
                     "Message limit reached: the sequence number is used up");
  }
  std::uint8_t nonce[12];
  internal::compute_nonce(s, nonce);
  Bytes out(plaintext.size() + internal::aead_sizes(s.suite.aead).tag);
  if (!s.aead->seal(nonce, aad, plaintext, out)) {
    return HpkeError(ErrorKind::kInvalidInput, "Sealing failed in the cipher library");
  }
  ++s.seq;
  return out;
}

HpkeResult<SecretBytes> SenderContext::export_secret(std::span<const std::uint8_t> exporter_context,
                                                     std::size_t length) const {
  return internal::export_from(*state_, exporter_context, length);
}

std::uint64_t SenderContext::sequence_number() const { return state_->seq; }

RecipientContext::RecipientContext(std::unique_ptr<ContextState> state)
    : state_(std::move(state)) {}
RecipientContext::RecipientContext(RecipientContext&&) noexcept = default;
RecipientContext& RecipientContext::operator=(RecipientContext&&) noexcept = default;
RecipientContext::~RecipientContext() = default;

HpkeResult<SecretBytes> RecipientContext::open(std::span<const std::uint8_t> aad,
                                               std::span<const std::uint8_t> ciphertext) {
  ContextState& s = *state_;
  if (!s.aead) return internal::invalid_input("An export-only context opens nothing");
  if (internal::seq_exhausted(s)) {
    return HpkeError(ErrorKind::kMessageLimitReached,
                     "Message limit reached: the sequence number is used up");
  }
  const std::size_t tag = internal::aead_sizes(s.suite.aead).tag;
  if (ciphertext.size() < tag) return internal::decryption_failed();
  std::uint8_t nonce[12];
  internal::compute_nonce(s, nonce);
  SecretBytes out(ciphertext.size() - tag);
  if (!s.aead->open(nonce, aad, ciphertext, out)) return internal::decryption_failed();
  ++s.seq;
  return out;
}

HpkeResult<SecretBytes> RecipientContext::export_secret(
    std::span<const std::uint8_t> exporter_context, std::size_t length) const {
  return internal::export_from(*state_, exporter_context, length);
}

std::uint64_t RecipientContext::sequence_number() const { return state_->seq; }

}  // namespace ovx::hpke
