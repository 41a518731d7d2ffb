// The text form of a keyring ciphertext and the additional data that binds it.
//
//   ovx:v<version>:<Base64 (standard alphabet, padded) of nonce(24) ‖ ciphertext ‖ tag(16)>
//
// The additional data of XAES-256-GCM is exactly
//   the ASCII prefix "ovx:v<version>:" ‖ owner's API key id (8 bytes, big-endian)
//   ‖ length of the key name (1 byte) ‖ the key name ‖ the context bytes (none when absent),
// so a ciphertext opens only under the version, owner, name and context it was made for, and
// anyone holding an exported key can open it with any XAES-256-GCM implementation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "keyring/keyring_error.h"
#include "ovx/error.h"
#include "ovx/secret.h"

namespace ovx::api::keyring {

inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kTagBytes = 16;

struct CiphertextParts {
  std::uint32_t version = 0;
  std::string prefix;       // "ovx:v3:", as written in the text
  Bytes sealed;             // nonce ‖ ciphertext ‖ tag
};

// "ovx:v3:".
std::string version_prefix(std::uint32_t version);

// Splits and decodes a ciphertext text. Any deviation from the form (prefix, decimal version
// without leading zeros that fits 32 bits, strict Base64, fewer bytes than nonce and tag) is
// InvalidCiphertext; whether the version is available is the caller's decision.
ovx::Result<CiphertextParts, KeyringError> parse_ciphertext(std::string_view text);

// The text of `sealed` (nonce ‖ ciphertext ‖ tag) under `version`.
std::string format_ciphertext(std::uint32_t version, std::span<const std::uint8_t> sealed);

// The additional data described above. `name` is at most 255 bytes (names are at most 64).
Bytes additional_data(std::string_view prefix, std::int64_t owner, std::string_view name,
                      std::span<const std::uint8_t> context);

}  // namespace ovx::api::keyring
