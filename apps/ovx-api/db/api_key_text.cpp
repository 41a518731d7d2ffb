#include "db/api_key_text.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdint>
#include <span>

#include "ovx/secret.h"

namespace ovx::api {
namespace {

void append_hex(std::span<const std::uint8_t> bytes, std::string& out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
}

}  // namespace

ovx::Result<std::string> generate_api_key(std::string_view env) {
  ovx::SecretArray<24> random;
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    return ovx::Error("failed to draw random bytes for a new API key");
  }
  std::string key;
  key.reserve(5 + env.size() + 2 * random.size());
  key += "ovx_";
  key += env;
  key += '_';
  append_hex(random.span(), key);
  return key;
}

std::string hash_api_key(std::string_view key) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  std::string hex;
  hex.reserve(2 * SHA256_DIGEST_LENGTH);
  append_hex(digest, hex);
  return hex;
}

std::string api_key_prefix(std::string_view key) {
  return std::string(key.substr(0, kApiKeyPrefixLength));
}

}  // namespace ovx::api
