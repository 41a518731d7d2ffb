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
#include "keyring/version_key.h"
#include "ovx/error.h"
#include "ovx/secret.h"

namespace ovx::api::keyring {

struct ResolvedKey {
  NamedKeyRow row;
  std::map<std::int64_t, SharedVersionKey> versions;  // the available ones that were asked for

  bool available(std::int64_t version) const {
    return version >= row.min_decryption_version && version <= row.latest_version;
  }
};

// Seals under the key's latest version. What all messages of a request share (the version's
// prefix, the additional data up to the context) is built once, so a batch pays per item only
// for its own bytes.
class LatestSealer {
 public:
  // Fails with StoreFailed when the latest version was not resolved.
  static ovx::Result<LatestSealer, KeyringError> create(const ResolvedKey& key);

  std::int64_t version() const { return version_; }
  // "ovx:v3:", what every ciphertext text of this version starts with.
  const std::string& prefix() const { return prefix_; }

  // The ciphertext text ("ovx:v3:" + Base64) of `plaintext` under `context`.
  ovx::Result<std::string, KeyringError> seal(std::span<const std::uint8_t> plaintext,
                                              std::span<const std::uint8_t> context) const;

  // The sealed bytes (nonce ‖ ciphertext ‖ tag) of `plaintext` under `context`, made in
  // `buffer`, which a request reuses for all its items; valid until the buffer's next use.
  // Nothing secret is left in it: the additional data and the sealed bytes.
  ovx::Result<std::span<const std::uint8_t>, KeyringError> seal_bytes(
      std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> context,
      Bytes& buffer) const;

 private:
  LatestSealer(std::int64_t version, std::string prefix, Bytes ad, SharedVersionKey key)
      : version_(version), prefix_(std::move(prefix)), ad_(std::move(ad)), key_(std::move(key)) {}

  std::int64_t version_;
  std::string prefix_;
  Bytes ad_;  // prefix ‖ owner ‖ name length ‖ name; the context follows per message
  SharedVersionKey key_;
};

// Opens a parsed ciphertext: VersionNotAvailable outside min_decryption_version ... latest,
// DecryptionFailed for anything else that keeps it from opening.
ovx::Result<SecretBytes, KeyringError> open_parsed(const ResolvedKey& key,
                                                   const CiphertextParts& parts,
                                                   std::span<const std::uint8_t> context);

// An HPKE message to one version of an asymmetric key, as a request gives it. Nothing of the
// keyring is bound into it: the sender chose info and aad, and the recipient repeats them.
struct HpkeMessage {
  std::int64_t version = 0;
  Bytes enc;
  Bytes ciphertext;
};

// The HPKE inputs a sender and recipient share besides the key.
struct HpkeLabels {
  std::span<const std::uint8_t> info;
  std::span<const std::uint8_t> aad;
};

// Opens an HPKE message with its version's private key: VersionNotAvailable outside
// min_decryption_version ... latest, DecryptionFailed for anything else that keeps it from
// opening (an enc of the wrong length included).
ovx::Result<SecretBytes, KeyringError> open_hpke(const ResolvedKey& key, const HpkeMessage& message,
                                                 const HpkeLabels& labels);

// Seals to the public key of an asymmetric key's latest version, on the server, for callers
// without an HPKE library of their own.
class LatestHpkeSealer {
 public:
  // Fails with StoreFailed when the latest version was not resolved.
  static ovx::Result<LatestHpkeSealer, KeyringError> create(const ResolvedKey& key);

  std::int64_t version() const { return version_; }
  ovx::Result<hpke::Sealed, KeyringError> seal(std::span<const std::uint8_t> plaintext,
                                               const HpkeLabels& labels) const;

 private:
  LatestHpkeSealer(std::int64_t version, SharedVersionKey key)
      : version_(version), key_(std::move(key)) {}

  std::int64_t version_;
  SharedVersionKey key_;  // holds an HpkeVersionKey
};

}  // namespace ovx::api::keyring
