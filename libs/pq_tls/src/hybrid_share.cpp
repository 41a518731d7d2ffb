#include "hybrid_share.h"

#include <algorithm>

namespace ovx::pq_tls {
namespace {

constexpr std::size_t kEkBytes = kyber_kem::kPublicKeyBytes;
constexpr std::size_t kCtBytes = kyber_kem::kCiphertextBytes;
constexpr std::size_t kKemSecretBytes = kyber_kem::kSharedSecretBytes;

static_assert(kClientShareBytes == kEkBytes + x25519::kKeyBytes);
static_assert(kServerShareBytes == kCtBytes + x25519::kKeyBytes);
static_assert(kSharedSecretBytes == kKemSecretBytes + x25519::kKeyBytes);

HybridSecret concatenate(const kyber_kem::SharedSecret& kem, const x25519::SharedSecret& dh) {
  HybridSecret out;
  std::copy(kem.begin(), kem.end(), out.data());
  std::copy(dh.begin(), dh.end(), out.data() + kKemSecretBytes);
  return out;
}

}  // namespace

Result<ClientKeys> generate_client_keys() {
  auto kem = kyber_kem::keygen();
  if (!kem) return kem.error();
  auto dh = x25519::generate_key_pair();
  if (!dh) return dh.error();
  ClientKeys keys{std::move(kem->secret_key), std::move(dh->secret_key), {}};
  keys.share.reserve(kClientShareBytes);
  keys.share = std::move(kem->public_key);
  keys.share.insert(keys.share.end(), dh->public_key.begin(), dh->public_key.end());
  return keys;
}

Result<void> check_client_share(std::span<const std::uint8_t> client_share) {
  if (client_share.size() != kClientShareBytes) return Error("Client share of the wrong length");
  return kyber_kem::check_public_key(client_share.first(kEkBytes));
}

Result<ServerResult> respond(std::span<const std::uint8_t> client_share) {
  if (client_share.size() != kClientShareBytes) return Error("Client share of the wrong length");
  auto kem = kyber_kem::encapsulate(client_share.first(kEkBytes));
  if (!kem) return kem.error();
  auto dh = x25519::generate_key_pair();
  if (!dh) return dh.error();
  auto agreed = x25519::shared_secret(dh->secret_key, client_share.subspan(kEkBytes));
  if (!agreed) return agreed.error();

  ServerResult result{std::move(kem->ciphertext), concatenate(kem->shared_secret, *agreed)};
  result.share.insert(result.share.end(), dh->public_key.begin(), dh->public_key.end());
  return result;
}

Result<HybridSecret> finish(const ClientKeys& keys, std::span<const std::uint8_t> server_share) {
  if (server_share.size() != kServerShareBytes) return Error("Server share of the wrong length");
  auto kem = kyber_kem::decapsulate(server_share.first(kCtBytes), keys.kem_seed);
  if (!kem) return kem.error();
  auto agreed = x25519::shared_secret(keys.x25519, server_share.subspan(kCtBytes));
  if (!agreed) return agreed.error();
  return concatenate(*kem, *agreed);
}

}  // namespace ovx::pq_tls
