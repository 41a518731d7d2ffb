// K-PKE, the public-key encryption scheme under ML-KEM (FIPS 203, section 5). Not secure
// on its own; only ML-KEM calls it. Outputs are written into caller-owned buffers so the
// secret ones can live where they are wiped.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "mlkem/constant_time.h"
#include "mlkem/params.h"
#include "sha3/sponge_jobs.h"

namespace ovx::mlkem {

inline constexpr std::size_t kPkeEncryptionKeyBytes = kEncapsulationKeyBytes;  // 1184
inline constexpr std::size_t kPkeDecryptionKeyBytes = kPolyVecBytes;           // 1152

using Matrix = std::array<PolyVec, k>;  // A_hat[i][j]

// The keys of Algorithm 13 before encoding, with the matrix they were made with: what
// decapsulation from a seed needs, without encoding, decoding and sampling A_hat again.
// s_hat is wiped on destruction.
struct KPkeKeys {
  Matrix A_hat;
  PolyVec t_hat;
  PolyVec s_hat;
  WipeOnExit<PolyVec> wipe_s_hat{s_hat};
};

// Algorithm 13.
void K_PKE_KeyGen(std::span<const std::uint8_t, kSeedBytes> d,
                  std::span<std::uint8_t, kPkeEncryptionKeyBytes> ek_PKE,
                  std::span<std::uint8_t, kPkeDecryptionKeyBytes> dk_PKE);

// Algorithm 13 with dk_PKE left as s_hat (line 20 left out). The sponge jobs in `alongside`
// (ML-KEM's J(z || c), which needs nothing computed here) run in the key generation's hash
// batch; so does *hash_ek when given, a job whose message is ek_PKE (ML-KEM's H(ek)): it is
// fed ek_PKE as the rows of t_hat are computed, so on the AVX2 path it runs beside the
// sampling of A_hat's later rows instead of after all of it.
void K_PKE_KeyGen(std::span<const std::uint8_t, kSeedBytes> d, KPkeKeys& keys,
                  std::span<std::uint8_t, kPkeEncryptionKeyBytes> ek_PKE,
                  std::span<const sha3::SpongeJob> alongside = {},
                  const sha3::SpongeJob* hash_ek = nullptr);

// What lines 2-8 of Algorithm 14 derive from ek_PKE alone.
struct PkeEncryptionKey {
  Matrix A_hat;
  PolyVec t_hat;
};

// Lines 2-8 of Algorithm 14: t_hat decoded from ek_PKE, A_hat sampled from its rho. The sponge
// jobs in `alongside` (ML-KEM's H(ek) or J(z || c), which need nothing computed later) run in
// the same hash batch, so on the AVX2 path they share the four-way permutations with A_hat's.
void ExpandEncryptionKey(std::span<const std::uint8_t, kPkeEncryptionKeyBytes> ek_PKE,
                         PkeEncryptionKey& key, std::span<const sha3::SpongeJob> alongside = {});

// Algorithm 14. ek_PKE must already have passed the modulus check if it came from outside.
void K_PKE_Encrypt(std::span<const std::uint8_t, kPkeEncryptionKeyBytes> ek_PKE,
                   std::span<const std::uint8_t, kSeedBytes> m, std::span<const std::uint8_t, kSeedBytes> r,
                   std::span<std::uint8_t, kCiphertextBytes> c);

// Algorithm 14 from line 9 on, with t_hat and A_hat given (fully reduced).
void K_PKE_Encrypt(const Matrix& A_hat, const PolyVec& t_hat, std::span<const std::uint8_t, kSeedBytes> m,
                   std::span<const std::uint8_t, kSeedBytes> r,
                   std::span<std::uint8_t, kCiphertextBytes> c);

// Algorithm 15.
void K_PKE_Decrypt(std::span<const std::uint8_t, kPkeDecryptionKeyBytes> dk_PKE,
                   std::span<const std::uint8_t, kCiphertextBytes> c,
                   std::span<std::uint8_t, kSeedBytes> m);

// Algorithm 15 with s_hat already decoded.
void K_PKE_Decrypt(const PolyVec& s_hat, std::span<const std::uint8_t, kCiphertextBytes> c,
                   std::span<std::uint8_t, kSeedBytes> m);

}  // namespace ovx::mlkem
