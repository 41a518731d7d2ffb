// The keyring's root key: 32 random bytes under which every version's material is wrapped
// before it reaches the store.
//
// File format: the 32 bytes as 64 hexadecimal digits (either case), optionally followed by one
// line break, e.g. what `openssl rand -hex 32` prints. Text survives being pasted into a secret
// manager or printed for a safe. A file that group or others may read or write is refused, as
// ssh refuses such private keys.
//
// Wrapped material is nonce(24) ‖ XAES-256-GCM ciphertext ‖ tag(16), whose additional data is
//   "ovx-keyring-wrap:v1" ‖ owner id (8 bytes, big-endian) ‖ name length (1) ‖ name
//   ‖ type length (1) ‖ type ‖ version (4 bytes, big-endian),
// so a wrapped value moved to another key, owner or version in the database does not unwrap.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "keyring/sealing_key.h"
#include "ovx/error.h"
#include "ovx/secret.h"

namespace ovx::api::keyring {

inline constexpr std::size_t kRootKeyBytes = 32;

// Where a wrapped value belongs.
struct WrapLabel {
  std::int64_t owner = 0;
  std::string_view name;
  std::string_view type;
  std::uint32_t version = 0;
};

class RootKey {
 public:
  // Reads the file at `path`; the error says what is wrong with it (missing, not private, not
  // 64 hex digits) and names the file.
  static ovx::Result<RootKey> load(const std::string& path);

  // Writes a fresh random key to a new file at `path` (mode 0600, synced with its directory);
  // fails when the file exists. Nothing is left behind on failure.
  static ovx::Result<RootKey> create(const std::string& path);

  static ovx::Result<RootKey> from_bytes(std::span<const std::uint8_t> bytes);

  // A value that tells whether two root keys are the same without revealing either:
  // lowercase hex of HMAC-SHA256(key, "ovx keyring root key check v1").
  const std::string& check_value() const { return check_value_; }

  // Wrapped material (see above) for the store.
  ovx::Result<Bytes> wrap(const WrapLabel& label, std::span<const std::uint8_t> material) const;
  // The material, or an error when the value does not unwrap under this key and label.
  ovx::Result<SecretBytes> unwrap(const WrapLabel& label, std::span<const std::uint8_t> wrapped) const;

 private:
  RootKey(SharedSealingKey key, std::string check_value)
      : key_(std::move(key)), check_value_(std::move(check_value)) {}

  SharedSealingKey key_;
  std::string check_value_;
};

// The root key file's text for `bytes`: 64 lowercase hex digits and a newline.
std::string root_key_file_text(std::span<const std::uint8_t> bytes);

}  // namespace ovx::api::keyring
