// XAES-256-GCM (c2sp.org/XAES-256-GCM): AES-256-GCM under a key derived from a 256-bit key and
// the first half of a 192-bit nonce, so that nonces drawn at random stay safe for far more
// messages than AES-256-GCM's 96-bit ones allow.
//
// A ciphertext is the AES-256-GCM ciphertext followed by its 16-byte tag; the nonce travels
// beside it, as the caller chooses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ovx/error.h"
#include "ovx/secret.h"

namespace ovx::xaes_256_gcm {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kTagBytes = 16;

// A key with what all of its messages share computed once: the AES-256 key schedule and the
// CMAC subkey K1 (steps 1 and 2 of the key derivation), so that each message costs two AES
// blocks for its subkey plus one AES-256-GCM operation. Immutable once made: one Key may seal
// and open from several threads at once. Its material is wiped when it is destroyed.
class Key {
 public:
  // Fails on a key that is not kKeyBytes long.
  static Result<Key> create(std::span<const std::uint8_t> key);

  // Writes the ciphertext and tag to `out`, which must be plaintext.size() + kTagBytes long.
  // Fails on a nonce that is not kNonceBytes long, a wrong `out` size, or a failure of the
  // AES-GCM library.
  Result<void> seal_into(std::span<const std::uint8_t> nonce,
                         std::span<const std::uint8_t> plaintext,
                         std::span<const std::uint8_t> aad, std::span<std::uint8_t> out) const;
  Result<Bytes> seal(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> plaintext,
                     std::span<const std::uint8_t> aad) const;

  // Writes the plaintext to `out`, which must be ciphertext.size() - kTagBytes long. Every
  // failure to authenticate (wrong key, nonce, additional data, a changed or short
  // ciphertext) is the same error, and leaves `out` zeroed.
  Result<void> open_into(std::span<const std::uint8_t> nonce,
                         std::span<const std::uint8_t> ciphertext,
                         std::span<const std::uint8_t> aad, std::span<std::uint8_t> out) const;
  Result<SecretBytes> open(std::span<const std::uint8_t> nonce,
                           std::span<const std::uint8_t> ciphertext,
                           std::span<const std::uint8_t> aad) const;

 private:
  Key() = default;

  // The derived AES-256-GCM key K_x for this nonce (steps 3 to 5).
  void derive(std::span<const std::uint8_t> nonce, SecretArray<32>& derived) const;

  SecretArray<kKeyBytes> key_;
  SecretArray<16> k1_;
  SecretArray<15 * 16> schedule_;  // AES-256 round keys, used where the processor has AES-NI
  bool has_schedule_ = false;
};

// One-off forms for a single message; a caller with several messages under one key keeps a
// Key instead.
Result<Bytes> seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                   std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad);
Result<SecretBytes> open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                         std::span<const std::uint8_t> ciphertext,
                         std::span<const std::uint8_t> aad);

}  // namespace ovx::xaes_256_gcm
