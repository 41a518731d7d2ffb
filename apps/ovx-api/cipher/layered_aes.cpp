#include "cipher/layered_aes.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "ovx/encoding/hex.h"

namespace ovx::api {
namespace {

constexpr std::array<Layer, 3> kLayers{{
    {"binary", 1, "AES-256-GCM (Binary Layer)"},
    {"qubit", 2, "AES-256-GCM x2 (Qubit Layer)"},
    {"qutrit", 3, "AES-256-GCM x3 (Qutrit Layer)"},
}};

// The texts clients see for cipher failures.
constexpr std::string_view kInvalidLength = "Invalid Length";
constexpr std::string_view kAeadError = "aead::Error";

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Fetched once and kept for the life of the process: a fetch per request would repeat the
// provider lookup on every call.
const EVP_CIPHER* aes_256_gcm() {
  static const EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

CipherContext new_context() { return CipherContext(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

CipherError encryption_error(std::string_view prefix, std::string_view text) {
  return {CipherErrorKind::EncryptionError, std::string(prefix).append(text)};
}

CipherError decryption_failed() {
  return {CipherErrorKind::DecryptionFailed,
          std::string("Decryption failed (wrong key or corrupted data): ").append(kAeadError)};
}

// Encrypts data in place under key and nonce and writes the tag to tag.
bool seal_in_place(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> key, const std::uint8_t* nonce,
                   std::span<std::uint8_t> data, std::uint8_t* tag) {
  int written = 0;
  if (data.size() > INT_MAX) return false;
  if (EVP_EncryptInit_ex2(ctx, aes_256_gcm(), key.data(), nonce, nullptr) != 1) return false;
  if (!data.empty() && EVP_EncryptUpdate(ctx, data.data(), &written, data.data(),
                                         static_cast<int>(data.size())) != 1) {
    return false;
  }
  if (EVP_EncryptFinal_ex(ctx, data.data() + data.size(), &written) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kLayerTagBytes, tag) == 1;
}

// Decrypts data in place; false when the tag does not authenticate it.
bool open_in_place(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> key,
                   const std::uint8_t* nonce, std::span<std::uint8_t> data, std::uint8_t* tag) {
  int written = 0;
  if (data.size() > INT_MAX) return false;
  if (EVP_DecryptInit_ex2(ctx, aes_256_gcm(), key.data(), nonce, nullptr) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kLayerTagBytes, tag) != 1) return false;
  if (!data.empty() && EVP_DecryptUpdate(ctx, data.data(), &written, data.data(),
                                         static_cast<int>(data.size())) != 1) {
    return false;
  }
  return EVP_DecryptFinal_ex(ctx, data.data() + data.size(), &written) == 1;
}

// Adds the hex of bytes as the next ":"-separated part of list.
template <typename Text>
void append_hex_part(Text& list, std::span<const std::uint8_t> bytes) {
  if (!list.empty()) list.push_back(':');
  const std::size_t at = list.size();
  list.resize(at + bytes.size() * 2);
  hex::encode_into(bytes, list.data() + at);
}

// One encryption pass over buffer[begin, begin + length) under `key`: the nonce goes into
// the 12 bytes in front, the tag into the 16 bytes behind.
std::optional<CipherError> encrypt_pass(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> key,
                                          std::span<const std::uint8_t> fresh_nonce,
                                          std::span<std::uint8_t> buffer, std::size_t begin,
                                          std::size_t length, LayerSecrets& secrets) {
  std::uint8_t* nonce = buffer.data() + begin - kLayerNonceBytes;
  std::memcpy(nonce, fresh_nonce.data(), kLayerNonceBytes);
  if (!seal_in_place(ctx, key, nonce, buffer.subspan(begin, length),
                     buffer.data() + begin + length)) {
    return encryption_error("Encryption failed: ", kAeadError);
  }
  append_hex_part(secrets.key, key);
  append_hex_part(secrets.nonce, std::span<const std::uint8_t>(nonce, kLayerNonceBytes));
  return std::nullopt;
}

// Whether text decodes as hex, with the decoder's error otherwise; short texts (all that a
// client of ours sends) on the stack.
ovx::Result<void> check_hex(std::string_view text) {
  std::array<std::uint8_t, 256> scratch;
  if (text.size() <= 2 * scratch.size()) {
    if (auto decoded = hex::decode_into(text, scratch.data()); !decoded) return decoded.error();
    return {};
  }
  if (auto decoded = hex::decode(text); !decoded) return decoded.error();
  return {};
}

// The current range of a decryption: [begin, end) of the buffer.
struct Range {
  std::size_t begin;
  std::size_t end;
  std::size_t size() const { return end - begin; }
};

// Undoes the pass whose key and nonce texts are given, shrinking range to its plaintext.
std::optional<CipherError> decrypt_pass(EVP_CIPHER_CTX* ctx, std::string_view key_hex,
                                          std::string_view nonce_hex,
                                          std::span<std::uint8_t> buffer, Range& range) {
  // A key of the right length decodes straight into wiped storage; any other text is only
  // checked, since it fails as a decoding error or, once the ciphertext has been checked, as
  // a key of the wrong length.
  SecretArray<kLayerKeyBytes> key;
  const bool right_length = key_hex.size() == 2 * kLayerKeyBytes;
  if (auto decoded = right_length ? hex::decode_exact(key_hex, key.span()) : check_hex(key_hex);
      !decoded) {
    return CipherError{CipherErrorKind::InvalidKeyHex,
                       "Failed to decode key hex: " + decoded.error().message()};
  }
  if (auto nonce = check_hex(nonce_hex); !nonce) {
    return CipherError{CipherErrorKind::InvalidNonceHex,
                       "Failed to decode nonce hex: " + nonce.error().message()};
  }
  if (range.size() < kLayerNonceBytes) {
    return CipherError{CipherErrorKind::InvalidCiphertext,
                       "Ciphertext too short (missing nonce prefix)"};
  }
  if (!right_length) {
    return CipherError{CipherErrorKind::DecryptionError,
                       std::string("Key init failed: ").append(kInvalidLength)};
  }
  // A nonce without room for a tag cannot authenticate.
  if (range.size() < kLayerOverhead) return decryption_failed();

  std::uint8_t* base = buffer.data();
  const std::size_t body = range.begin + kLayerNonceBytes;
  const std::size_t tag = range.end - kLayerTagBytes;
  if (!open_in_place(ctx, key.span(), base + range.begin, buffer.subspan(body, tag - body), base + tag)) {
    return decryption_failed();
  }
  range = {body, tag};
  return std::nullopt;
}

// Splits at every ':', keeping empty parts: "" is one empty part, "a:" two.
std::vector<std::string_view> split_parts(std::string_view list) {
  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    const std::size_t colon = list.find(':', from);
    if (colon == std::string_view::npos) {
      parts.push_back(list.substr(from));
      return parts;
    }
    parts.push_back(list.substr(from, colon - from));
    from = colon + 1;
  }
}

}  // namespace

std::optional<Layer> find_layer(std::string_view name) {
  for (const Layer& layer : kLayers) {
    if (layer.name == name) return layer;
  }
  return std::nullopt;
}

std::string_view error_code(CipherErrorKind kind) {
  switch (kind) {
    case CipherErrorKind::MismatchedParams: return "mismatched_params";
    case CipherErrorKind::InvalidKeyHex: return "invalid_key_hex";
    case CipherErrorKind::InvalidNonceHex: return "invalid_nonce_hex";
    case CipherErrorKind::InvalidCiphertext: return "invalid_ciphertext";
    case CipherErrorKind::DecryptionError: return "decryption_error";
    case CipherErrorKind::DecryptionFailed: return "decryption_failed";
    case CipherErrorKind::Abandoned: return "abandoned";
    case CipherErrorKind::EncryptionError: break;
  }
  return "encryption_error";
}

CipherResult<LayerSecrets> layered_encrypt(std::size_t passes, std::span<std::uint8_t> buffer) {
  if (aes_256_gcm() == nullptr) return encryption_error("Key init failed: ", "cipher unavailable");
  CipherContext ctx = new_context();
  if (!ctx || passes == 0 || buffer.size() < layered_size(0, passes)) {
    return encryption_error("Encryption failed: ", kAeadError);
  }

  LayerSecrets secrets;
  secrets.key.reserve(passes * (2 * kLayerKeyBytes + 1));
  secrets.nonce.reserve(passes * (2 * kLayerNonceBytes + 1));
  // Every key and nonce of the request in one draw: each call of the random source pays a
  // fixed cost that dominates small requests.
  constexpr std::size_t kPerPass = kLayerKeyBytes + kLayerNonceBytes;
  SecretArray<kPerPass * 3> fresh;
  if (passes > 3 || RAND_bytes(fresh.data(), static_cast<int>(kPerPass * passes)) != 1) {
    return encryption_error("Encryption failed: ", "random source unavailable");
  }
  std::size_t begin = layered_plaintext_offset(passes);
  std::size_t length = buffer.size() - layered_size(0, passes);
  for (std::size_t pass = 0; pass < passes; ++pass) {
    const std::span<const std::uint8_t> material(fresh.data() + pass * kPerPass, kPerPass);
    if (auto failure = encrypt_pass(ctx.get(), material.first(kLayerKeyBytes),
                                    material.subspan(kLayerKeyBytes), buffer, begin, length,
                                    secrets)) {
      return *failure;
    }
    begin -= kLayerNonceBytes;
    length += kLayerOverhead;
  }
  return secrets;
}

CipherResult<std::span<std::uint8_t>> layered_decrypt(std::string_view keys,
                                                      std::string_view nonces,
                                                      std::span<std::uint8_t> buffer,
                                                      const std::function<bool()>& abandon) {
  const std::vector<std::string_view> key_parts = split_parts(keys);
  const std::vector<std::string_view> nonce_parts = split_parts(nonces);
  if (key_parts.size() != nonce_parts.size()) {
    return CipherError{CipherErrorKind::MismatchedParams, "Number of keys and nonces must match"};
  }
  if (aes_256_gcm() == nullptr) {
    return CipherError{CipherErrorKind::DecryptionError, "Key init failed: cipher unavailable"};
  }
  CipherContext ctx = new_context();
  if (!ctx) return decryption_failed();

  // Asking costs a system call in the server: once per this much work, not per pass.
  constexpr std::size_t kWorkBetweenChecks = 1 << 20;
  std::size_t work_since_check = 0;
  Range range{0, buffer.size()};
  for (std::size_t i = key_parts.size(); i-- > 0;) {
    if (abandon && work_since_check >= kWorkBetweenChecks) {
      if (abandon()) return CipherError{CipherErrorKind::Abandoned, "abandoned"};
      work_since_check = 0;
    }
    work_since_check += range.size() + 1024;  // the fixed cost of a pass counts too
    if (auto failure = decrypt_pass(ctx.get(), key_parts[i], nonce_parts[i], buffer, range)) {
      return *failure;
    }
  }
  return buffer.subspan(range.begin, range.size());
}

}  // namespace ovx::api
