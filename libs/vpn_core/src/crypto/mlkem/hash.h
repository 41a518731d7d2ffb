// The hash functions of FIPS 203, section 4.1, on our own FIPS 202 sponge. Inputs are given
// as parts so concatenations such as m || H(ek) need no staging buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "crypto/mlkem/params.h"
#include "crypto/sha3/keccak.h"

namespace ovx::mlkem {

using Bytes32 = std::span<const std::uint8_t, kSeedBytes>;
using ByteParts = std::initializer_list<std::span<const std::uint8_t>>;

// H(s) = SHA3-256(s).
void H(ByteParts s, std::span<std::uint8_t, kSeedBytes> out);

// G(c) = SHA3-512(c), split by the caller into its two 32-byte halves.
void G(ByteParts c, std::span<std::uint8_t, 64> out);

// J(s) = SHAKE256(s, 32 bytes).
void J(ByteParts s, std::span<std::uint8_t, kSeedBytes> out);

// H(ek) and J(z || c) at once, the two long hashes of decapsulation from a seed; on the AVX2
// path they run as two lanes of the four-way Keccak (both rates are 136 bytes).
void H_and_J(std::span<const std::uint8_t, kEncapsulationKeyBytes> ek, Bytes32 z,
             std::span<const std::uint8_t, kCiphertextBytes> c, std::span<std::uint8_t, kSeedBytes> h,
             std::span<std::uint8_t, kSeedBytes> K_bar);

// PRF_eta(s, b) = SHAKE256(s || b, 64 * eta bytes).
template <int eta>
void PRF(Bytes32 s, std::uint8_t b, std::span<std::uint8_t, 64 * eta> out);

// PRF_eta(s, b + i) into out[i], for the first `count` (1 to 4) entries of out. On the AVX2
// path the SHAKE256 instances run side by side in one four-way permutation.
template <int eta>
void PRFx4(Bytes32 s, std::uint8_t b, int count,
           const std::array<std::span<std::uint8_t, 64 * eta>, 4>& out);

// XOF = SHAKE128 with the incremental interface of section 4.1: Absorb, then any number of
// Squeeze calls that continue the same output stream.
class XOF {
 public:
  static constexpr std::size_t kBlockBytes = sha3::kShake128Rate;

  XOF() = default;
  void Absorb(std::span<const std::uint8_t> str) { sponge_.absorb(str); }
  void Squeeze(std::span<std::uint8_t> out) { sponge_.squeeze(out); }

 private:
  sha3::Sponge sponge_{sha3::kShake128Rate, sha3::kShakeSuffix};
};

}  // namespace ovx::mlkem
