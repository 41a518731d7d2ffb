// Signed Montgomery arithmetic mod q for the transforms, where values may grow past q between
// reductions (lazy reduction). Used by the portable NTT and, through its constants, by the
// AVX2 one; an AVX2 source includes this before its target pragma.
#pragma once

#include <cstdint>

#include "mlkem/params.h"

namespace ovx::mlkem {

// q^-1 mod 2^16, by Newton iteration on the 2-adic inverse.
inline constexpr std::uint16_t kQInv = [] {
  std::uint32_t x = q;  // correct to 3 bits, as q is odd
  for (int i = 0; i < 4; ++i) x = x * (2 - q * x);
  return static_cast<std::uint16_t>(x);
}();
static_assert(static_cast<std::uint16_t>(kQInv * q) == 1);

inline constexpr std::int32_t kR = (1 << 16) % q;  // the Montgomery factor 2^16 mod q

// x mod q in (-q/2, q/2], for constants.
constexpr std::int16_t centered(std::int64_t x) {
  const std::int64_t r = ((x % q) + q) % q;
  return static_cast<std::int16_t>(r > q / 2 ? r - q : r);
}

// A constant c as a Montgomery multiplier: c R mod q (centered, so |c R| <= q/2), and that
// times q^-1 mod 2^16, which saves the vector code a multiplication per use.
struct MontConstant {
  std::int16_t value;
  std::int16_t value_qinv;
};
constexpr MontConstant mont_constant(std::int64_t c) {
  const std::int16_t v = centered(c * kR);
  const std::uint32_t v_qinv = static_cast<std::uint32_t>(static_cast<std::uint16_t>(v)) * kQInv;
  return {v, static_cast<std::int16_t>(static_cast<std::uint16_t>(v_qinv))};
}

// The low halves' products (times q^-1) are taken in 32 unsigned bits throughout: two uint16_t
// would be promoted to int, whose product can overflow.

// x 2^-16 mod q, in (-q, q) for |x| < q 2^15.
inline std::int16_t montgomery_reduce(std::int32_t x) {
  const auto t = static_cast<std::int16_t>(
      static_cast<std::uint32_t>(static_cast<std::uint16_t>(x)) * kQInv);
  return static_cast<std::int16_t>((x - static_cast<std::int32_t>(t) * q) >> 16);
}

// a c mod q in (-q, q), for |a| < 2^15: montgomery_reduce(a c.value), with the product's
// high and low halves taken apart. Since a c.value - t q is divisible by 2^16 for
// t = a c.value q^-1 mod 2^16, its high half is the difference of the two products' high
// halves; in this form the compiler vectorises loops of it with 16-bit lanes.
inline std::int16_t mul_montgomery(std::int16_t a, MontConstant c) {
  const std::uint32_t a_low = static_cast<std::uint16_t>(a);
  const auto t = static_cast<std::int16_t>(a_low * static_cast<std::uint16_t>(c.value_qinv));
  const auto high = static_cast<std::int16_t>((static_cast<std::int32_t>(a) * c.value) >> 16);
  const auto t_q = static_cast<std::int16_t>((static_cast<std::int32_t>(t) * q) >> 16);
  return static_cast<std::int16_t>(high - t_q);
}

// A representative of a mod q in [-(q-1)/2, (q-1)/2], for any 16-bit a (Barrett).
inline std::int16_t reduce_barrett(std::int16_t a) {
  constexpr std::int32_t kV = ((1 << 26) + q / 2) / q;
  const std::int32_t t = ((kV * a >> 16) + (1 << 9)) >> 10;
  return static_cast<std::int16_t>(a - t * q);
}

// (-q, q) -> [0, q).
inline std::uint16_t add_q_if_negative(std::int16_t a) {
  return static_cast<std::uint16_t>(a + ((a >> 15) & q));
}

}  // namespace ovx::mlkem
