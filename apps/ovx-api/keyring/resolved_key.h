// A key ready for the cipher operations of one request: its metadata and the unwrapped versions
// the request needs. The operations are plain functions, so a large batch can run them off the
// event loop.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "db/named_key_row.h"
#include "keyring/ciphertext_text.h"
#include "keyring/keyring_error.h"
#include "keyring/sealing_key.h"
#include "ovx/error.h"
#include "ovx/secret.h"

namespace ovx::api::keyring {

struct ResolvedKey {
  NamedKeyRow row;
  std::map<std::int64_t, SharedSealingKey> versions;  // the available ones that were asked for

  bool available(std::int64_t version) const {
    return version >= row.min_decryption_version && version <= row.latest_version;
  }
};

struct SealedText {
  std::string ciphertext;  // "ovx:v3:..."
  std::int64_t version = 0;
};

// Seals under the latest version.
ovx::Result<SealedText, KeyringError> seal_latest(const ResolvedKey& key,
                                                  std::span<const std::uint8_t> plaintext,
                                                  std::span<const std::uint8_t> context);

// Opens a parsed ciphertext: VersionNotAvailable outside min_decryption_version ... latest,
// DecryptionFailed for anything else that keeps it from opening.
ovx::Result<SecretBytes, KeyringError> open_parsed(const ResolvedKey& key,
                                                   const CiphertextParts& parts,
                                                   std::span<const std::uint8_t> context);

}  // namespace ovx::api::keyring
