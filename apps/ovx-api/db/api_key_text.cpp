#include "db/api_key_text.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdint>
#include <memory>
#include <span>

#include "ovx/secret.h"

namespace ovx::api {
namespace {

void append_hex(std::span<const std::uint8_t> bytes, std::string& out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::size_t start = out.size();
  out.resize(start + 2 * bytes.size());
  char* digit = out.data() + start;
  for (const std::uint8_t b : bytes) {
    *digit++ = kDigits[b >> 4];
    *digit++ = kDigits[b & 0x0f];
  }
}

// Every authenticated request hashes its key. The one-shot SHA256() looks the algorithm up in
// the provider store and allocates two contexts per call, which cost more than the hashing
// itself; here the algorithm is fetched once and each thread keeps one context for reuse.
void sha256(std::string_view data, std::uint8_t (&digest)[SHA256_DIGEST_LENGTH]) {
  static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(
      EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned int length = 0;
  if (kSha256 != nullptr && context != nullptr &&
      EVP_DigestInit_ex2(context.get(), kSha256, nullptr) == 1 &&
      EVP_DigestUpdate(context.get(), data.data(), data.size()) == 1 &&
      EVP_DigestFinal_ex(context.get(), digest, &length) == 1) {
    return;
  }
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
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
  sha256(key, digest);
  std::string hex;
  hex.reserve(2 * SHA256_DIGEST_LENGTH);
  append_hex(digest, hex);
  return hex;
}

std::string api_key_prefix(std::string_view key) {
  return std::string(key.substr(0, kApiKeyPrefixLength));
}

}  // namespace ovx::api
