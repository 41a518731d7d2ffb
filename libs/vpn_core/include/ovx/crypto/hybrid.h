// The two sides of the hybrid key exchange between a VPN client (initiator) and a VPN server
// (responder). Each side makes a fresh X25519 key pair, runs ML-KEM-768 and hashes its KEM
// shared secret with SHA-512 into a 64-byte session key. No transport: the message is a value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "ovx/crypto/kyber_kem.h"
#include "ovx/error.h"
#include "ovx/secret.h"

namespace ovx::hybrid {

inline constexpr std::size_t kSessionKeyBytes = 64;
inline constexpr std::size_t kResponseBytes = 32;
inline constexpr std::string_view kInitiatorLabel = "ovx-hybrid-init";
inline constexpr std::string_view kResponderLabel = "ovx-responder";

using SessionKey = SecretArray<kSessionKeyBytes>;

struct InitiateMessage {
  Bytes x25519_public_key;  // the initiator's ephemeral public key, 32 bytes
  Bytes kyber_ciphertext;   // encapsulated against the server's KEM key, 1088 bytes
};

struct InitiatorResult {
  InitiateMessage message;
  SessionKey session_key;
};

struct ResponderResult {
  Bytes response;  // the first 32 bytes of the responder's fresh KEM public key
  SessionKey session_key;
};

// Encapsulates against the server's 1184-byte KEM key; session key = SHA-512(s || "ovx-hybrid-
// init"). Fails with "Kyber encapsulation failed" (cause: the KEM error) on an unusable key.
Result<InitiatorResult> initiator_key_exchange(std::span<const std::uint8_t> server_public_key);

// Generates a fresh KEM key pair and decapsulates the message's ciphertext with it; session key
// = SHA-512(P || s || "ovx-responder") with P the responder's fresh X25519 public key. The
// message's X25519 key is not read. Fails with "Responder Kyber keygen" or "Kyber
// decapsulation failed", the KEM error as cause.
Result<ResponderResult> responder_key_exchange(const InitiateMessage& message);

// The two derivations on their own. Both wipe `shared_secret` before returning.
SessionKey derive_initiator_key(kyber_kem::SharedSecret& shared_secret);
SessionKey derive_responder_key(std::span<const std::uint8_t> responder_public_key,
                                kyber_kem::SharedSecret& shared_secret);

}  // namespace ovx::hybrid
