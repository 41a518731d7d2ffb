// K-PKE, the public-key encryption scheme under ML-KEM (FIPS 203, section 5). Not secure
// on its own; only ML-KEM calls it. Outputs are written into caller-owned buffers so the
// secret ones can live where they are wiped.
#pragma once

#include <cstdint>
#include <span>

#include "crypto/mlkem/params.h"

namespace ovx::mlkem {

inline constexpr std::size_t kPkeEncryptionKeyBytes = kEncapsulationKeyBytes;  // 1184
inline constexpr std::size_t kPkeDecryptionKeyBytes = kPolyVecBytes;           // 1152

// Algorithm 13.
void K_PKE_KeyGen(std::span<const std::uint8_t, 32> d,
                  std::span<std::uint8_t, kPkeEncryptionKeyBytes> ek_PKE,
                  std::span<std::uint8_t, kPkeDecryptionKeyBytes> dk_PKE);

// Algorithm 14. ek_PKE must already have passed the modulus check if it came from outside.
void K_PKE_Encrypt(std::span<const std::uint8_t, kPkeEncryptionKeyBytes> ek_PKE,
                   std::span<const std::uint8_t, 32> m, std::span<const std::uint8_t, 32> r,
                   std::span<std::uint8_t, kCiphertextBytes> c);

// Algorithm 15.
void K_PKE_Decrypt(std::span<const std::uint8_t, kPkeDecryptionKeyBytes> dk_PKE,
                   std::span<const std::uint8_t, kCiphertextBytes> c,
                   std::span<std::uint8_t, 32> m);

}  // namespace ovx::mlkem
