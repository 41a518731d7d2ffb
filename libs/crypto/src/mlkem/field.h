// Arithmetic in Z_q without division or data-dependent branches: the operands are often
// secret (coefficients of s, e, r and of the decrypted message).
#pragma once

#include <cstdint>

#include "mlkem/params.h"

namespace ovx::mlkem {

// x - q when x >= q, else x; for x < 2q.
inline std::uint16_t reduce_once(std::uint32_t x) {
  const std::int32_t t = static_cast<std::int32_t>(x) - q;
  return static_cast<std::uint16_t>(t + ((t >> 31) & q));
}

// x mod q for any x < 2^32 (Barrett: the estimated quotient is off by at most one).
inline std::uint16_t reduce(std::uint32_t x) {
  constexpr int kShift = 36;
  constexpr std::uint64_t kFactor = (std::uint64_t{1} << kShift) / q;
  const std::uint32_t quotient = static_cast<std::uint32_t>((x * kFactor) >> kShift);
  return reduce_once(x - quotient * q);
}

inline std::uint16_t add_mod(std::uint16_t a, std::uint16_t b) { return reduce_once(a + b); }
inline std::uint16_t sub_mod(std::uint16_t a, std::uint16_t b) { return reduce_once(a + q - b); }
inline std::uint16_t mul_mod(std::uint16_t a, std::uint16_t b) {
  return reduce(static_cast<std::uint32_t>(a) * b);
}

}  // namespace ovx::mlkem
