// The keyring's one cipher, XAES-256-GCM, as the rest of the keyring sees it: a prepared key
// that seals and opens with a 24-byte nonce. Everything in the keyring goes through this seam,
// so the library behind it can change without touching the service.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "keyring/ciphertext_text.h"
#include "ovx/crypto/xaes_256_gcm.h"
#include "ovx/error.h"
#include "ovx/secret.h"

namespace ovx::api::keyring {

using SealingKey = ovx::xaes_256_gcm::Key;
static_assert(ovx::xaes_256_gcm::kNonceBytes == kNonceBytes);
static_assert(ovx::xaes_256_gcm::kTagBytes == kTagBytes);

// A prepared key shared by the cache and the requests using it; its material is wiped when the
// last holder lets go.
using SharedSealingKey = std::shared_ptr<const SealingKey>;

ovx::Result<SharedSealingKey> make_sealing_key(std::span<const std::uint8_t> material);

// nonce (fresh, random) ‖ ciphertext ‖ tag of `plaintext` under `key` with `ad`.
ovx::Result<Bytes> seal_with_random_nonce(const SealingKey& key,
                                          std::span<const std::uint8_t> plaintext,
                                          std::span<const std::uint8_t> ad);
// The same into `out`, of exactly kNonceBytes + plaintext.size() + kTagBytes bytes.
ovx::Result<void> seal_with_random_nonce(const SealingKey& key,
                                         std::span<const std::uint8_t> plaintext,
                                         std::span<const std::uint8_t> ad, std::span<std::uint8_t> out);

// The plaintext of nonce ‖ ciphertext ‖ tag; false when it does not open (any reason).
bool open_sealed(const SealingKey& key, std::span<const std::uint8_t> sealed,
                 std::span<const std::uint8_t> ad, SecretBytes& plaintext);

}  // namespace ovx::api::keyring
