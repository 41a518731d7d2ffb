// The powers of zeta the transforms and the base-case products use (FIPS 203, section 4.3
// and Appendix A), computed at compile time.
#pragma once

#include <array>
#include <cstdint>

#include "mlkem/params.h"

namespace ovx::mlkem {

inline constexpr int zeta = 17;  // a primitive 256th root of unity mod q

constexpr int BitRev7(int i) {
  int r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

constexpr std::uint16_t power_of_zeta(int e) {
  std::uint32_t r = 1;
  for (int i = 0; i < e; ++i) r = (r * zeta) % q;
  return static_cast<std::uint16_t>(r);
}

// zeta^BitRev7(i) for the butterflies.
inline constexpr std::array<std::uint16_t, 128> kZetas = [] {
  std::array<std::uint16_t, 128> t{};
  for (int i = 0; i < 128; ++i) t[i] = power_of_zeta(BitRev7(i));
  return t;
}();

// zeta^(2 BitRev7(i) + 1), the moduli X^2 - gamma of the base-case products.
inline constexpr std::array<std::uint16_t, 128> kGammas = [] {
  std::array<std::uint16_t, 128> t{};
  for (int i = 0; i < 128; ++i) t[i] = power_of_zeta(2 * BitRev7(i) + 1);
  return t;
}();

inline constexpr std::uint16_t kInverse128 = 3303;  // 128^-1 mod q
static_assert(kInverse128 * 128 % q == 1);

}  // namespace ovx::mlkem
