// ML-KEM-768 parameters and the byte sizes they imply (FIPS 203, section 8).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ovx::mlkem {

inline constexpr int n = 256;
inline constexpr int q = 3329;
inline constexpr int k = 3;
inline constexpr int eta1 = 2;
inline constexpr int eta2 = 2;
inline constexpr int du = 10;
inline constexpr int dv = 4;

inline constexpr std::size_t kSeedBytes = 32;  // d, z, m, rho, sigma, r, K and the hash h
inline constexpr std::size_t kSharedSecretBytes = 32;
inline constexpr std::size_t kPolyBytes = 384;  // ByteEncode_12 of one polynomial
inline constexpr std::size_t kPolyVecBytes = kPolyBytes * k;
inline constexpr std::size_t kEncapsulationKeyBytes = kPolyVecBytes + 32;              // 1184
inline constexpr std::size_t kDecapsulationKeyBytes = 2 * kPolyVecBytes + 3 * 32;      // 2400
inline constexpr std::size_t kCiphertextU = 32 * du * k;                               // 960
inline constexpr std::size_t kCiphertextBytes = 32 * (du * k + dv);                    // 1088

// Coefficients are kept fully reduced, in [0, q).
using Poly = std::array<std::uint16_t, n>;
using PolyVec = std::array<Poly, k>;

}  // namespace ovx::mlkem
