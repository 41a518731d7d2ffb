#include "keyring/resolved_key.h"

namespace ovx::api::keyring {
namespace {

KeyringError missing_version() {
  // resolve() loads every available version asked for; a gap means the store lost one.
  return {KeyringErrorKind::StoreFailed, "A key version is missing from the store"};
}

}  // namespace

ovx::Result<SealedText, KeyringError> seal_latest(const ResolvedKey& key,
                                                  std::span<const std::uint8_t> plaintext,
                                                  std::span<const std::uint8_t> context) {
  const std::int64_t version = key.row.latest_version;
  auto found = key.versions.find(version);
  if (found == key.versions.end()) return missing_version();
  const std::string prefix = version_prefix(static_cast<std::uint32_t>(version));
  const Bytes ad = additional_data(prefix, key.row.owner, key.row.name, context);
  auto sealed = seal_with_random_nonce(*found->second, plaintext, ad);
  if (!sealed) return KeyringError{KeyringErrorKind::Internal, "Encryption failed: " + sealed.error().describe()};
  return SealedText{format_ciphertext(static_cast<std::uint32_t>(version), sealed.value()), version};
}

ovx::Result<SecretBytes, KeyringError> open_parsed(const ResolvedKey& key,
                                                   const CiphertextParts& parts,
                                                   std::span<const std::uint8_t> context) {
  if (!key.available(parts.version)) {
    return KeyringError{KeyringErrorKind::VersionNotAvailable,
                        "Version " + std::to_string(parts.version) +
                            " of this key is not available for decryption (versions " +
                            std::to_string(key.row.min_decryption_version) + " to " +
                            std::to_string(key.row.latest_version) + " are)"};
  }
  auto found = key.versions.find(parts.version);
  if (found == key.versions.end()) return missing_version();
  const Bytes ad = additional_data(parts.prefix, key.row.owner, key.row.name, context);
  SecretBytes plaintext;
  if (!open_sealed(*found->second, parts.sealed, ad, plaintext)) {
    return KeyringError{KeyringErrorKind::DecryptionFailed, std::string(kDecryptionFailedMessage)};
  }
  return plaintext;
}

}  // namespace ovx::api::keyring
