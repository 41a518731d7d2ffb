#include "keyring/resolved_key.h"

#include "ovx/encoding/base64.h"

namespace ovx::api::keyring {
namespace {

KeyringError missing_version() {
  // resolve() loads every available version asked for; a gap means the store lost one.
  return {KeyringErrorKind::StoreFailed, "A key version is missing from the store"};
}

KeyringError wrong_kind() {
  return {KeyringErrorKind::UnsupportedOperation, "This operation does not apply to this key's type"};
}

// The prepared key of an available version asked for in resolve().
ovx::Result<const VersionKey*, KeyringError> available_version(const ResolvedKey& key,
                                                               std::int64_t version) {
  if (!key.available(version)) {
    return KeyringError{KeyringErrorKind::VersionNotAvailable,
                        "Version " + std::to_string(version) +
                            " of this key is not available for decryption (versions " +
                            std::to_string(key.row.min_decryption_version) + " to " +
                            std::to_string(key.row.latest_version) + " are)"};
  }
  auto found = key.versions.find(version);
  if (found == key.versions.end()) return missing_version();
  return found->second.get();
}

}  // namespace

ovx::Result<LatestSealer, KeyringError> LatestSealer::create(const ResolvedKey& key) {
  const std::int64_t version = key.row.latest_version;
  auto found = key.versions.find(version);
  if (found == key.versions.end()) return missing_version();
  if (found->second->sealing() == nullptr) return wrong_kind();
  std::string prefix = version_prefix(static_cast<std::uint32_t>(version));
  Bytes ad = additional_data(prefix, key.row.owner, key.row.name, {});
  return LatestSealer(version, std::move(prefix), std::move(ad), found->second);
}

ovx::Result<std::span<const std::uint8_t>, KeyringError> LatestSealer::seal_bytes(
    std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> context,
    Bytes& buffer) const {
  // The sealed bytes first, then the additional data when a context makes it differ from ad_.
  const std::size_t sealed_size = kNonceBytes + plaintext.size() + kTagBytes;
  buffer.resize(sealed_size + (context.empty() ? 0 : ad_.size() + context.size()));
  const std::span<std::uint8_t> sealed = std::span(buffer).first(sealed_size);
  std::span<const std::uint8_t> ad = ad_;
  if (!context.empty()) {
    std::uint8_t* at = std::copy(ad_.begin(), ad_.end(), buffer.data() + sealed_size);
    std::copy(context.begin(), context.end(), at);
    ad = std::span(buffer).subspan(sealed_size);
  }
  auto done = seal_with_random_nonce(*key_->sealing(), plaintext, ad, sealed);
  if (!done) return KeyringError{KeyringErrorKind::Internal, "Encryption failed: " + done.error().describe()};
  return std::span<const std::uint8_t>(sealed);
}

ovx::Result<std::string, KeyringError> LatestSealer::seal(std::span<const std::uint8_t> plaintext,
                                                          std::span<const std::uint8_t> context) const {
  Bytes buffer;
  auto sealed = seal_bytes(plaintext, context, buffer);
  if (!sealed) return sealed.error();
  std::string text;
  text.reserve(prefix_.size() + ovx::base64::encoded_length(sealed->size()));
  text.assign(prefix_);
  text.resize(prefix_.size() + ovx::base64::encoded_length(sealed->size()));
  ovx::base64::encode_into(sealed.value(), text.data() + prefix_.size());
  return text;
}

ovx::Result<SecretBytes, KeyringError> open_parsed(const ResolvedKey& key,
                                                   const CiphertextParts& parts,
                                                   std::span<const std::uint8_t> context) {
  auto found = available_version(key, parts.version);
  if (!found) return found.error();
  const SealingKey* sealing = found.value()->sealing();
  if (sealing == nullptr) return wrong_kind();
  const Bytes ad = additional_data(parts.prefix, key.row.owner, key.row.name, context);
  SecretBytes plaintext;
  if (!open_sealed(*sealing, parts.sealed, ad, plaintext)) {
    return KeyringError{KeyringErrorKind::DecryptionFailed, std::string(kDecryptionFailedMessage)};
  }
  return plaintext;
}

ovx::Result<SecretBytes, KeyringError> open_hpke(const ResolvedKey& key, const HpkeMessage& message,
                                                 const HpkeLabels& labels) {
  auto found = available_version(key, message.version);
  if (!found) return found.error();
  const HpkeVersionKey* hpke_key = found.value()->hpke();
  if (hpke_key == nullptr) return wrong_kind();
  const hpke::RecipientInputs inputs{hpke::Mode::kBase, labels.info, {}, {}, {}};
  auto opened = hpke::open(hpke_key->suite, message.enc, hpke_key->recipient, inputs, labels.aad,
                           message.ciphertext);
  if (!opened) return hpke_failure(opened.error());
  return std::move(opened).value();
}

ovx::Result<LatestHpkeSealer, KeyringError> LatestHpkeSealer::create(const ResolvedKey& key) {
  const std::int64_t version = key.row.latest_version;
  auto found = key.versions.find(version);
  if (found == key.versions.end()) return missing_version();
  if (found->second->hpke() == nullptr) return wrong_kind();
  return LatestHpkeSealer(version, found->second);
}

ovx::Result<hpke::Sealed, KeyringError> LatestHpkeSealer::seal(std::span<const std::uint8_t> plaintext,
                                                               const HpkeLabels& labels) const {
  const HpkeVersionKey& hpke_key = *key_->hpke();
  const hpke::SenderInputs inputs{hpke::Mode::kBase, labels.info, {}, {}, {}};
  auto sealed = hpke::seal(hpke_key.suite, hpke_key.public_key, inputs, labels.aad, plaintext);
  if (!sealed) return hpke_failure(sealed.error());
  return std::move(sealed).value();
}

}  // namespace ovx::api::keyring
