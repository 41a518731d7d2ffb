// The arithmetic of the X25519MLKEM768 group, free of OpenSSL's provider plumbing.
//
// Client share = ML-KEM-768 encapsulation key (1184) || X25519 public key (32).
// Server share = ML-KEM-768 ciphertext (1088) || X25519 public key (32).
// Shared secret = ML-KEM shared secret (32) || X25519 shared secret (32).
#pragma once

#include <cstdint>
#include <span>

#include "ovx/crypto/kyber_kem.h"
#include "ovx/crypto/x25519.h"
#include "ovx/error.h"
#include "ovx/pq_tls/provider.h"
#include "ovx/secret.h"

namespace ovx::pq_tls {

using HybridSecret = SecretArray<kSharedSecretBytes>;

// The client's ephemeral keys and the share it sends.
struct ClientKeys {
  SecretBytes kem_seed;                    // ML-KEM-768 seed d || z
  SecretArray<x25519::kKeyBytes> x25519;   // X25519 secret scalar
  Bytes share;                             // kClientShareBytes
};

struct ServerResult {
  Bytes share;  // kServerShareBytes
  HybridSecret secret;
};

Result<ClientKeys> generate_client_keys();

// Fails on a share of the wrong length or an encapsulation key failing the modulus check.
Result<void> check_client_share(std::span<const std::uint8_t> client_share);

// The server's half: encapsulates to the client's key and agrees on X25519. Fails on any
// malformed share and on an all-zero X25519 result.
Result<ServerResult> respond(std::span<const std::uint8_t> client_share);

// The client's half on receiving the server share; the same failures.
Result<HybridSecret> finish(const ClientKeys& keys, std::span<const std::uint8_t> server_share);

}  // namespace ovx::pq_tls
