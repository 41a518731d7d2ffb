#include "ovx/crypto/hybrid.h"

#include <sodium.h>

#include <algorithm>

#include "ovx/crypto/x25519.h"

namespace ovx::hybrid {
namespace {

std::span<const std::uint8_t> label_bytes(std::string_view label) {
  return {reinterpret_cast<const std::uint8_t*>(label.data()), label.size()};
}

// SHA-512 over the parts in order, fed piecewise so the secret input is never copied into a
// concatenation buffer. libsodium's, which needs no set-up: OpenSSL's EVP digests first fetch
// an implementation from a provider, which was most of the exchange command's run time.
SessionKey sha512(std::initializer_list<std::span<const std::uint8_t>> parts) {
  static_assert(kSessionKeyBytes == crypto_hash_sha512_BYTES);
  SessionKey digest;
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  for (const auto& part : parts) crypto_hash_sha512_update(&state, part.data(), part.size());
  crypto_hash_sha512_final(&state, digest.data());
  sodium_memzero(&state, sizeof state);  // it held the shared secret
  return digest;
}

}  // namespace

SessionKey derive_initiator_key(kyber_kem::SharedSecret& shared_secret) {
  SessionKey key = sha512({shared_secret.span(), label_bytes(kInitiatorLabel)});
  shared_secret.wipe();
  return key;
}

SessionKey derive_responder_key(std::span<const std::uint8_t> responder_public_key,
                                kyber_kem::SharedSecret& shared_secret) {
  SessionKey key =
      sha512({responder_public_key, shared_secret.span(), label_bytes(kResponderLabel)});
  shared_secret.wipe();
  return key;
}

Result<InitiatorResult> initiator_key_exchange(std::span<const std::uint8_t> server_public_key) {
  auto ephemeral = x25519::generate_key_pair();
  if (!ephemeral) return ephemeral.error();

  auto encapsulated = kyber_kem::encapsulate(server_public_key);
  if (!encapsulated) return Error("Kyber encapsulation failed", encapsulated.error());

  InitiatorResult result{
      .message = {.x25519_public_key = std::move(ephemeral->public_key),
                  .kyber_ciphertext = std::move(encapsulated->ciphertext)},
      .session_key = derive_initiator_key(encapsulated->shared_secret),
  };
  // The ephemeral secret takes part in no Diffie-Hellman computation; drop it now.
  ephemeral->secret_key.wipe();
  return result;
}

Result<ResponderResult> responder_key_exchange(const InitiateMessage& message) {
  auto ephemeral = x25519::generate_key_pair();
  if (!ephemeral) return ephemeral.error();

  auto kem = kyber_kem::keygen();
  if (!kem) return Error("Responder Kyber keygen", kem.error());

  auto shared = kyber_kem::decapsulate(message.kyber_ciphertext, kem->secret_key);
  if (!shared) return Error("Kyber decapsulation failed", shared.error());

  const std::size_t response_length = std::min(kResponseBytes, kem->public_key.size());
  ResponderResult result{
      .response = Bytes(kem->public_key.begin(), kem->public_key.begin() + response_length),
      .session_key = derive_responder_key(ephemeral->public_key, *shared),
  };
  ephemeral->secret_key.wipe();
  return result;
}

}  // namespace ovx::hybrid
