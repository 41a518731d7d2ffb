// The AEADs of RFC 9180, section 7.3, from OpenSSL: one keyed cipher context per HPKE context,
// so that a message only sets its nonce.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "ovx/crypto/hpke.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace ovx::hpke::internal {

struct AeadSizes {
  std::size_t key;    // Nk
  std::size_t nonce;  // Nn
  std::size_t tag;    // Nt
};

bool aead_supported(std::uint16_t aead_id);
// Zero sizes for the export-only AEAD.
AeadSizes aead_sizes(AeadId aead);

class Aead {
 public:
  // A context keyed with `key` (Nk bytes); nullptr when the library fails.
  static std::unique_ptr<Aead> create(AeadId aead, std::span<const std::uint8_t> key, bool encrypt);
  ~Aead();

  // out = ciphertext || tag, plaintext.size() + Nt bytes.
  bool seal(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);
  // out = plaintext, ciphertext.size() - Nt bytes; false (out wiped) unless the tag verifies.
  bool open(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> out);

 private:
  explicit Aead(EVP_CIPHER_CTX* ctx) : ctx_(ctx) {}
  EVP_CIPHER_CTX* ctx_;
};

}  // namespace ovx::hpke::internal
