// ML-KEM-768 key encapsulation (FIPS 203) with keys in their standard encodings.
//
// The secret key handed out is the 64-byte seed d || z; the expanded decapsulation key is
// re-derived from it whenever it is needed and wiped afterwards. Every call draws fresh
// randomness from the OS and keeps no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ovx/error.h"
#include "ovx/secret.h"

namespace ovx::kyber_kem {

inline constexpr std::size_t kPublicKeyBytes = 1184;
inline constexpr std::size_t kSecretKeyBytes = 64;
inline constexpr std::size_t kCiphertextBytes = 1088;
inline constexpr std::size_t kSharedSecretBytes = 32;

using SharedSecret = SecretArray<kSharedSecretBytes>;

struct KeyPair {
  Bytes public_key;        // 1184-byte encapsulation key
  SecretBytes secret_key;  // 64-byte seed d || z
};

struct Encapsulation {
  Bytes ciphertext;  // 1088 bytes
  SharedSecret shared_secret;
};

Result<KeyPair> keygen();

// Fails when public_key has the wrong length or does not pass the FIPS 203 encapsulation-key
// (modulus) check; encapsulate makes the same check.
Result<void> check_public_key(std::span<const std::uint8_t> public_key);

// Fails when public_key does not pass the FIPS 203 encapsulation-key check.
Result<Encapsulation> encapsulate(std::span<const std::uint8_t> public_key);

// Fails on a ciphertext or secret key of the wrong length; a ciphertext made for another key
// yields the implicit-rejection secret, not an error.
Result<SharedSecret> decapsulate(std::span<const std::uint8_t> ciphertext,
                                 std::span<const std::uint8_t> secret_key);

}  // namespace ovx::kyber_kem
