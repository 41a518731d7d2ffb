#include "hpke/aead.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>

namespace ovx::hpke::internal {
namespace {

constexpr std::size_t kTagBytes = 16;

// Fetched once for the process.
const EVP_CIPHER* cipher_of(AeadId aead) {
  static const EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static const EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  static const EVP_CIPHER* const chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  switch (aead) {
    case AeadId::kAes128Gcm:
      return aes128;
    case AeadId::kAes256Gcm:
      return aes256;
    case AeadId::kChaCha20Poly1305:
      return chacha;
    case AeadId::kExportOnly:
      break;
  }
  return nullptr;
}

}  // namespace

bool aead_supported(std::uint16_t aead_id) {
  switch (static_cast<AeadId>(aead_id)) {
    case AeadId::kAes128Gcm:
    case AeadId::kAes256Gcm:
    case AeadId::kChaCha20Poly1305:
    case AeadId::kExportOnly:
      return true;
  }
  return false;
}

AeadSizes aead_sizes(AeadId aead) {
  switch (aead) {
    case AeadId::kAes128Gcm:
      return {16, 12, kTagBytes};
    case AeadId::kAes256Gcm:
    case AeadId::kChaCha20Poly1305:
      return {32, 12, kTagBytes};
    case AeadId::kExportOnly:
      break;
  }
  return {0, 0, 0};
}

std::unique_ptr<Aead> Aead::create(AeadId aead, std::span<const std::uint8_t> key, bool encrypt) {
  const EVP_CIPHER* cipher = cipher_of(aead);
  if (cipher == nullptr) return nullptr;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  std::unique_ptr<Aead> out(new Aead(ctx));
  // The 12-byte nonce is each cipher's default length, so no length control is needed.
  if (EVP_CipherInit_ex2(ctx, cipher, key.data(), nullptr, encrypt ? 1 : 0, nullptr) != 1) {
    return nullptr;
  }
  return out;
}

// EVP_CIPHER_CTX_free wipes the key schedule.
Aead::~Aead() { EVP_CIPHER_CTX_free(ctx_); }

bool Aead::seal(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) {
  if (plaintext.size() > INT_MAX - kTagBytes || aad.size() > INT_MAX) return false;
  int written = 0;
  return EVP_EncryptInit_ex2(ctx_, nullptr, nullptr, nonce.data(), nullptr) == 1 &&
         (aad.empty() || EVP_EncryptUpdate(ctx_, nullptr, &written, aad.data(),
                                           static_cast<int>(aad.size())) == 1) &&
         (plaintext.empty() || EVP_EncryptUpdate(ctx_, out.data(), &written, plaintext.data(),
                                                 static_cast<int>(plaintext.size())) == 1) &&
         EVP_EncryptFinal_ex(ctx_, out.data() + plaintext.size(), &written) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagBytes,
                             out.data() + plaintext.size()) == 1;
}

bool Aead::open(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> out) {
  if (ciphertext.size() < kTagBytes || ciphertext.size() > INT_MAX || aad.size() > INT_MAX) {
    return false;
  }
  const std::size_t body = ciphertext.size() - kTagBytes;
  // The tag control takes a non-const pointer, though it only reads.
  std::uint8_t tag[kTagBytes];
  std::copy(ciphertext.begin() + body, ciphertext.end(), tag);
  int written = 0;
  const bool ok = EVP_DecryptInit_ex2(ctx_, nullptr, nullptr, nonce.data(), nullptr) == 1 &&
                  (aad.empty() || EVP_DecryptUpdate(ctx_, nullptr, &written, aad.data(),
                                                    static_cast<int>(aad.size())) == 1) &&
                  (body == 0 || EVP_DecryptUpdate(ctx_, out.data(), &written, ciphertext.data(),
                                                  static_cast<int>(body)) == 1) &&
                  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagBytes, tag) == 1 &&
                  EVP_DecryptFinal_ex(ctx_, out.data() + body, &written) == 1;
  if (!ok) OPENSSL_cleanse(out.data(), out.size());
  return ok;
}

}  // namespace ovx::hpke::internal
