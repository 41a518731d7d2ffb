// exchange: both sides of the hybrid key exchange in one process.
#include <sodium.h>

#include <string>

#include "commands.h"
#include "output.h"
#include "ovx/crypto/hybrid.h"
#include "ovx/crypto/kyber_kem.h"
#include "ovx/encoding/hex.h"

namespace ovx::cli {
namespace {

// Hex of the first 16 bytes of the key's SHA-256 digest: enough to compare keys by eye without
// printing them. libsodium's SHA-256 needs none of the provider set-up of OpenSSL's digests.
std::string fingerprint(const hybrid::SessionKey& key) {
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, key.data(), key.size());
  return hex::encode(std::span<const std::uint8_t>(digest, 16));
}

}  // namespace

int run_exchange(const ExchangeCommand&) {
  print("\n=== OVX Hybrid Key Exchange Demo ===\n\n");
  print("  Classical:  X25519 (255-bit security)\n");
  print("  Post-Quantum: ML-KEM-768 (NIST FIPS 203, ~192-bit)\n\n");
  print("[1] Server generates ML-KEM-768 identity keypair...\n");
  auto server = kyber_kem::keygen();
  if (!server) return fail_demo("Kyber keygen failed", &server.error());
  print("    Encapsulation (public) key: " + std::to_string(server->public_key.size()) +
        " bytes\n");

  print("\n[2] Client initiates hybrid exchange...\n");
  auto initiator = hybrid::initiator_key_exchange(server->public_key);
  if (!initiator) return fail_demo("Initiator exchange failed", &initiator.error());
  print("    X25519 ephemeral pub:  " +
        std::to_string(initiator->message.x25519_public_key.size()) + " bytes\n");
  print("    ML-KEM-768 ciphertext: " + std::to_string(initiator->message.kyber_ciphertext.size()) +
        " bytes\n");

  print("\n[3] Server processes and responds...\n");
  auto responder = hybrid::responder_key_exchange(initiator->message);
  if (!responder) return fail_demo("Responder exchange failed", &responder.error());
  print("    Server derived shared secret\n");

  print("\n[4] Client finalizes...\n");
  print("\n=== Exchange Results ===\n");
  print("  Preliminary secret: " + fingerprint(initiator->session_key) + "\n");
  print("  Responder secret:   " + fingerprint(responder->session_key) + "\n");
  print("  Initiator final:   " + fingerprint(initiator->session_key) + "\n");
  print("\n  Note: In full WireGuard+Kyber integration, both sides\n");
  print("  contribute X25519 material to the final session key.\n\n");
  return 0;
}

}  // namespace ovx::cli
