#include "crypto/mlkem/hash.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace ovx::mlkem {
namespace {

[[noreturn]] void hash_failure(const char* what) {
  // Only an allocation failure or a broken OpenSSL installation gets here; a KEM that
  // silently produced a wrong key would be worse than stopping.
  std::fprintf(stderr, "ML-KEM: %s failed\n", what);
  std::abort();
}

// Fetched once: an implicit fetch on every EVP_DigestInit costs as much as hashing the
// short inputs ML-KEM uses.
const EVP_MD* fetch(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) hash_failure(name);
  return md;
}

const EVP_MD* sha3_256() {
  static const EVP_MD* md = fetch("SHA3-256");
  return md;
}
const EVP_MD* sha3_512() {
  static const EVP_MD* md = fetch("SHA3-512");
  return md;
}
const EVP_MD* shake128() {
  static const EVP_MD* md = fetch("SHAKE128");
  return md;
}
const EVP_MD* shake256() {
  static const EVP_MD* md = fetch("SHAKE256");
  return md;
}

void digest(const EVP_MD* md, ByteParts parts, std::span<std::uint8_t> out, bool xof) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) hash_failure("EVP_MD_CTX_new");
  bool ok = EVP_DigestInit_ex2(ctx, md, nullptr) == 1;
  for (const auto& part : parts) {
    ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  }
  if (xof) {
    ok = ok && EVP_DigestFinalXOF(ctx, out.data(), out.size()) == 1;
  } else {
    unsigned int len = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == out.size();
  }
  EVP_MD_CTX_free(ctx);  // clears the sponge state
  if (!ok) hash_failure(EVP_MD_get0_name(md));
}

}  // namespace

void H(ByteParts s, std::span<std::uint8_t, 32> out) { digest(sha3_256(), s, out, false); }

void G(ByteParts c, std::span<std::uint8_t, 64> out) { digest(sha3_512(), c, out, false); }

void J(ByteParts s, std::span<std::uint8_t, 32> out) { digest(shake256(), s, out, true); }

template <int eta>
void PRF(Bytes32 s, std::uint8_t b, std::span<std::uint8_t, 64 * eta> out) {
  const std::uint8_t b_byte[1] = {b};
  digest(shake256(), {s, b_byte}, out, true);
}

template void PRF<2>(Bytes32, std::uint8_t, std::span<std::uint8_t, 128>);

void XOF(std::span<const std::uint8_t> input, std::span<std::uint8_t> out) {
  digest(shake128(), {input}, out, true);
}

}  // namespace ovx::mlkem
