#include "ovx/crypto/xaes_256_gcm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/modes.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "xaes/aes256_block.h"

namespace ovx::xaes_256_gcm {
namespace {

struct FreeContext {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, FreeContext>;

// Fetched once: a fetch per message would repeat the provider lookup.
const EVP_CIPHER* aes_256_gcm() {
  static const EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

const EVP_CIPHER* aes_256_ecb() {
  static const EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
  return cipher;
}

// One GCM context per thread, keyed again for every message: making and freeing a context per
// message would cost as much as the cipher work on a short message. The cipher is set once,
// when the thread first needs it; naming it again at each message would make OpenSSL free the
// provider's context and allocate a new one. It holds the last message's derived key until the
// thread's next message, and is wiped when the thread ends. Nullptr when OpenSSL failed.
EVP_CIPHER_CTX* thread_gcm_context() {
  thread_local const CipherContext ctx = [] {
    CipherContext made(EVP_CIPHER_CTX_new());
    if (made && EVP_CipherInit_ex2(made.get(), aes_256_gcm(), nullptr, nullptr, 1, nullptr) != 1) {
      made.reset();
    }
    return made;
  }();
  return ctx.get();
}

// Messages up to this size go through OpenSSL's GCM mode with our AES-NI blocks (see
// SmallGcm); larger ones through the EVP interface, whose stitched AES-GCM is faster per byte.
constexpr std::size_t kSmallMessageBytes = 1024;

// A short message's AES-256-GCM: the EVP interface looks the key and IV lengths and the tag up
// through its parameter interface at every message, which cost about as much as the cipher
// work on 64 bytes. OpenSSL's GCM mode (its GHASH) runs over AES blocks of our own instead:
// per message a key expansion, the GHASH table and the blocks. One context per thread, keyed
// again for every message; it holds the last message's GHASH key until the thread's next
// message and is wiped when the thread ends.
class SmallGcm {
 public:
  // Nullptr when OpenSSL could not make the context.
  static SmallGcm* for_thread() {
    thread_local SmallGcm gcm;
    return gcm.ctx_ ? &gcm : nullptr;
  }

  // Keys the context with `key` (the message's derived key) and `iv` (12 bytes).
  void start(std::span<const std::uint8_t, kKeyBytes> key, const std::uint8_t* iv) {
    xaes::Aes256ExpandKey(key, schedule_.span());
    CRYPTO_gcm128_init(ctx_.get(), schedule_.data(), &encrypt_block);
    CRYPTO_gcm128_setiv(ctx_.get(), iv, 12);
  }

  bool seal(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad,
            std::span<std::uint8_t> out) {
    const bool ok =
        (aad.empty() || CRYPTO_gcm128_aad(ctx_.get(), aad.data(), aad.size()) == 0) &&
        (plaintext.empty() || CRYPTO_gcm128_encrypt_ctr32(ctx_.get(), plaintext.data(), out.data(),
                                                          plaintext.size(), &encrypt_ctr32) == 0);
    if (ok) CRYPTO_gcm128_tag(ctx_.get(), out.data() + plaintext.size(), kTagBytes);
    finish();
    return ok;
  }

  // True when the tag matches; `out` holds the plaintext then.
  bool open(std::span<const std::uint8_t> body, std::span<const std::uint8_t> tag,
            std::span<const std::uint8_t> aad, std::span<std::uint8_t> out) {
    const bool ok =
        (aad.empty() || CRYPTO_gcm128_aad(ctx_.get(), aad.data(), aad.size()) == 0) &&
        (body.empty() || CRYPTO_gcm128_decrypt_ctr32(ctx_.get(), body.data(), out.data(), body.size(),
                                                     &encrypt_ctr32) == 0) &&
        CRYPTO_gcm128_finish(ctx_.get(), tag.data(), tag.size()) == 0;
    finish();
    return ok;
  }

 private:
  struct Release {
    void operator()(GCM128_CONTEXT* ctx) const { CRYPTO_gcm128_release(ctx); }
  };

  SmallGcm() {
    // Keyed with the all-zero schedule until its first message.
    ctx_.reset(CRYPTO_gcm128_new(schedule_.data(), &encrypt_block));
  }

  // The round keys are needed only during a message.
  void finish() { OPENSSL_cleanse(schedule_.data(), schedule_.size()); }

  static std::span<const std::uint8_t, xaes::kAes256ScheduleBytes> schedule_of(const void* key) {
    return std::span<const std::uint8_t, xaes::kAes256ScheduleBytes>(
        static_cast<const std::uint8_t*>(key), xaes::kAes256ScheduleBytes);
  }

  static void encrypt_block(const unsigned char in[16], unsigned char out[16], const void* key) {
    xaes::Aes256EncryptBlocks(schedule_of(key), std::span(in, 16), std::span(out, 16));
  }

  // CTR with GCM's 32-bit counter (the IV block's last four bytes, big-endian, wrapping).
  static void encrypt_ctr32(const unsigned char* in, unsigned char* out, std::size_t blocks,
                            const void* key, const unsigned char ivec[16]) {
    constexpr std::size_t kChunk = 8;
    std::uint8_t counters[16 * kChunk];
    std::uint8_t stream[16 * kChunk];
    std::uint32_t counter = (std::uint32_t{ivec[12]} << 24) | (std::uint32_t{ivec[13]} << 16) |
                            (std::uint32_t{ivec[14]} << 8) | std::uint32_t{ivec[15]};
    while (blocks > 0) {
      const std::size_t n = std::min(blocks, kChunk);
      for (std::size_t i = 0; i < n; ++i, ++counter) {
        std::uint8_t* block = counters + 16 * i;
        std::copy(ivec, ivec + 12, block);
        block[12] = static_cast<std::uint8_t>(counter >> 24);
        block[13] = static_cast<std::uint8_t>(counter >> 16);
        block[14] = static_cast<std::uint8_t>(counter >> 8);
        block[15] = static_cast<std::uint8_t>(counter);
      }
      xaes::Aes256EncryptBlocks(schedule_of(key), std::span(counters, 16 * n), std::span(stream, 16 * n));
      for (std::size_t j = 0; j < 16 * n; ++j) out[j] = static_cast<std::uint8_t>(in[j] ^ stream[j]);
      in += 16 * n;
      out += 16 * n;
      blocks -= n;
    }
    OPENSSL_cleanse(stream, sizeof stream);
  }

  SecretArray<xaes::kAes256ScheduleBytes> schedule_;
  std::unique_ptr<GCM128_CONTEXT, Release> ctx_;
};

// Steps 1 and 2 of the derivation, and step 5's blocks on processors without AES-NI, where
// the key is expanded again for each call.
bool encrypt_blocks_without_schedule(std::span<const std::uint8_t, kKeyBytes> key,
                                     std::span<const std::uint8_t> in,
                                     std::span<std::uint8_t> out) {
  const CipherContext ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  return ctx && EVP_EncryptInit_ex2(ctx.get(), aes_256_ecb(), key.data(), nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
         EVP_EncryptUpdate(ctx.get(), out.data(), &written, in.data(),
                           static_cast<int>(in.size())) == 1 &&
         written == static_cast<int>(in.size());
}

Error length_error(const char* what) { return Error(std::string("Invalid XAES-256-GCM ") + what); }

Error open_failed() { return Error("XAES-256-GCM decryption failed"); }

}  // namespace

Result<Key> Key::create(std::span<const std::uint8_t> key) {
  if (key.size() != kKeyBytes) return length_error("key length");
  Key k;
  std::copy(key.begin(), key.end(), k.key_.data());
  // L = AES-256_K(0^128); K1 = L << 1, with 0x87 folded into the last byte when the bit
  // shifted out was set (the CMAC subkey of SP 800-38B), computed without branching on L.
  SecretArray<16> l;
  const std::uint8_t zero[16] = {};
  if (xaes::AesInstructionsAvailable()) {
    xaes::Aes256ExpandKey(k.key_.span(), k.schedule_.span());
    k.has_schedule_ = true;
    xaes::Aes256EncryptBlocks(k.schedule_.span(), zero, l.span());
  } else if (!encrypt_blocks_without_schedule(k.key_.span(), zero, l.span())) {
    return Error("XAES-256-GCM key setup failed in the AES library");
  }
  const std::uint8_t carry = static_cast<std::uint8_t>(-(l[0] >> 7));
  for (std::size_t i = 0; i < 15; ++i) {
    k.k1_[i] = static_cast<std::uint8_t>((l[i] << 1) | (l[i + 1] >> 7));
  }
  k.k1_[15] = static_cast<std::uint8_t>((l[15] << 1) ^ (carry & 0x87));
  return k;
}

void Key::derive(std::span<const std::uint8_t> nonce, SecretArray<32>& derived) const {
  // M_i = [i]_16 || "X" || 0x00 || N[:12], each XORed with K1 before encryption.
  std::uint8_t blocks[32];
  for (int i = 0; i < 2; ++i) {
    std::uint8_t* m = blocks + 16 * i;
    m[0] = 0x00;
    m[1] = static_cast<std::uint8_t>(i + 1);
    m[2] = 0x58;
    m[3] = 0x00;
    std::copy(nonce.begin(), nonce.begin() + 12, m + 4);
    for (int j = 0; j < 16; ++j) m[j] ^= k1_[j];
  }
  if (has_schedule_) {
    xaes::Aes256EncryptBlocks(schedule_.span(), blocks, derived.span());
  } else {
    // Cannot fail once the key's own set-up has gone through the same call.
    (void)encrypt_blocks_without_schedule(key_.span(), blocks, derived.span());
  }
  OPENSSL_cleanse(blocks, sizeof blocks);
}

Result<void> Key::seal_into(std::span<const std::uint8_t> nonce,
                            std::span<const std::uint8_t> plaintext,
                            std::span<const std::uint8_t> aad, std::span<std::uint8_t> out) const {
  if (nonce.size() != kNonceBytes) return length_error("nonce length");
  if (out.size() != plaintext.size() + kTagBytes) return length_error("output length");
  if (plaintext.size() > INT_MAX || aad.size() > INT_MAX) return length_error("input length");
  SecretArray<32> derived;
  derive(nonce, derived);
  // The GCM nonce N_x is the second half of the nonce: 12 bytes.
  if (has_schedule_ && plaintext.size() <= kSmallMessageBytes) {
    if (SmallGcm* gcm = SmallGcm::for_thread()) {
      gcm->start(derived.span(), nonce.data() + 12);
      if (!gcm->seal(plaintext, aad, out)) return Error("XAES-256-GCM encryption failed in the AES library");
      return {};
    }
  }
  EVP_CIPHER_CTX* ctx = thread_gcm_context();
  int written = 0;
  // 12 bytes is OpenSSL's default IV length.
  const bool ok =
      ctx != nullptr &&
      EVP_EncryptInit_ex2(ctx, nullptr, derived.data(), nonce.data() + 12, nullptr) == 1 &&
      (aad.empty() ||
       EVP_EncryptUpdate(ctx, nullptr, &written, aad.data(), static_cast<int>(aad.size())) == 1) &&
      (plaintext.empty() || EVP_EncryptUpdate(ctx, out.data(), &written, plaintext.data(),
                                              static_cast<int>(plaintext.size())) == 1) &&
      EVP_EncryptFinal_ex(ctx, out.data() + plaintext.size(), &written) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, out.data() + plaintext.size()) == 1;
  if (!ok) return Error("XAES-256-GCM encryption failed in the AES library");
  return {};
}

Result<Bytes> Key::seal(std::span<const std::uint8_t> nonce,
                        std::span<const std::uint8_t> plaintext,
                        std::span<const std::uint8_t> aad) const {
  Bytes out(plaintext.size() + kTagBytes);
  if (auto sealed = seal_into(nonce, plaintext, aad, out); !sealed) return sealed.error();
  return out;
}

Result<void> Key::open_into(std::span<const std::uint8_t> nonce,
                            std::span<const std::uint8_t> ciphertext,
                            std::span<const std::uint8_t> aad, std::span<std::uint8_t> out) const {
  if (nonce.size() != kNonceBytes) return length_error("nonce length");
  if (ciphertext.size() < kTagBytes) return open_failed();
  const std::size_t body = ciphertext.size() - kTagBytes;
  if (out.size() != body) return length_error("output length");
  if (body > INT_MAX || aad.size() > INT_MAX) return length_error("input length");
  SecretArray<32> derived;
  derive(nonce, derived);
  if (has_schedule_ && body <= kSmallMessageBytes) {
    if (SmallGcm* gcm = SmallGcm::for_thread()) {
      gcm->start(derived.span(), nonce.data() + 12);
      if (!gcm->open(ciphertext.first(body), ciphertext.subspan(body), aad, out)) {
        // Unauthenticated plaintext never reaches the caller.
        OPENSSL_cleanse(out.data(), out.size());
        return open_failed();
      }
      return {};
    }
  }
  EVP_CIPHER_CTX* ctx = thread_gcm_context();
  // OpenSSL's tag control takes a non-const pointer; it only reads.
  std::uint8_t tag[kTagBytes];
  std::copy(ciphertext.begin() + body, ciphertext.end(), tag);
  int written = 0;
  const bool ok =
      ctx != nullptr &&
      EVP_DecryptInit_ex2(ctx, nullptr, derived.data(), nonce.data() + 12, nullptr) == 1 &&
      (aad.empty() ||
       EVP_DecryptUpdate(ctx, nullptr, &written, aad.data(), static_cast<int>(aad.size())) == 1) &&
      (body == 0 || EVP_DecryptUpdate(ctx, out.data(), &written, ciphertext.data(),
                                      static_cast<int>(body)) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1 &&
      EVP_DecryptFinal_ex(ctx, out.data() + body, &written) == 1;
  if (!ok) {
    // Unauthenticated plaintext never reaches the caller.
    OPENSSL_cleanse(out.data(), out.size());
    return open_failed();
  }
  return {};
}

Result<SecretBytes> Key::open(std::span<const std::uint8_t> nonce,
                              std::span<const std::uint8_t> ciphertext,
                              std::span<const std::uint8_t> aad) const {
  SecretBytes out(ciphertext.size() >= kTagBytes ? ciphertext.size() - kTagBytes : 0);
  if (auto opened = open_into(nonce, ciphertext, aad, out); !opened) return opened.error();
  return out;
}

Result<Bytes> seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                   std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad) {
  auto k = Key::create(key);
  if (!k) return k.error();
  return k->seal(nonce, plaintext, aad);
}

Result<SecretBytes> open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                         std::span<const std::uint8_t> ciphertext,
                         std::span<const std::uint8_t> aad) {
  auto k = Key::create(key);
  if (!k) return k.error();
  return k->open(nonce, ciphertext, aad);
}

}  // namespace ovx::xaes_256_gcm
