// Z_q arithmetic on sixteen signed 16-bit coefficients per register. Include only after the
// AVX2 target pragma of an AVX2 source; everything here has internal linkage.
//
// Representation: inside the AVX2 code coefficients are signed and only bounded (each
// function states the bound it needs and gives); at the boundaries of the functions in
// avx2.h they are fully reduced, in [0, q), as everywhere else.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "crypto/mlkem/params.h"

namespace {

using ovx::mlkem::q;

// q^-1 mod 2^16, by Newton iteration on the 2-adic inverse.
constexpr std::uint16_t kQInv = [] {
  std::uint32_t x = q;  // correct to 3 bits, as q is odd
  for (int i = 0; i < 4; ++i) x = x * (2 - q * x);
  return static_cast<std::uint16_t>(x);
}();
static_assert(static_cast<std::uint16_t>(kQInv * q) == 1);

constexpr std::int32_t kR = (1 << 16) % q;  // the Montgomery factor 2^16 mod q

// x mod q in (-q/2, q/2], for constants.
constexpr std::int16_t centered(std::int64_t x) {
  std::int64_t r = ((x % q) + q) % q;
  return static_cast<std::int16_t>(r > q / 2 ? r - q : r);
}

// A constant c as the operand of mul_montgomery: c R mod q (centered, so |c R| <= q/2) and
// that times q^-1 mod 2^16, which saves a multiplication per use.
struct MontConstant {
  std::int16_t value;
  std::int16_t value_qinv;
};
constexpr MontConstant mont_constant(std::int64_t c) {
  const std::int16_t v = centered(c * kR);
  const std::uint32_t v_qinv = static_cast<std::uint32_t>(static_cast<std::uint16_t>(v)) * kQInv;
  return {v, static_cast<std::int16_t>(static_cast<std::uint16_t>(v_qinv))};
}

// a * b * 2^-16 mod q, in (-q, q) whenever |a * b| < q * 2^15 (e.g. |a| < 2^15, |b| <= q/2);
// b_qinv = b q^-1 mod 2^16. With b = c R (mont_constant) the result is a * c mod q.
inline __m256i mul_montgomery(__m256i a, __m256i b, __m256i b_qinv) {
  const __m256i t = _mm256_mullo_epi16(a, b_qinv);
  const __m256i high = _mm256_mulhi_epi16(a, b);
  return _mm256_sub_epi16(high, _mm256_mulhi_epi16(t, _mm256_set1_epi16(q)));
}

inline __m256i mul_montgomery(__m256i a, MontConstant c) {
  return mul_montgomery(a, _mm256_set1_epi16(c.value), _mm256_set1_epi16(c.value_qinv));
}

// A representative of a mod q in [-(q-1)/2, (q-1)/2], for any 16-bit a (Barrett, with
// 2^26 / q rounded).
inline __m256i reduce_barrett(__m256i a) {
  constexpr std::int16_t kV = ((1 << 26) + q / 2) / q;
  __m256i t = _mm256_mulhi_epi16(a, _mm256_set1_epi16(kV));
  t = _mm256_srai_epi16(_mm256_add_epi16(t, _mm256_set1_epi16(1 << 9)), 10);
  return _mm256_sub_epi16(a, _mm256_mullo_epi16(t, _mm256_set1_epi16(q)));
}

// a + q where a is negative: (-q, q) -> [0, q).
inline __m256i add_q_if_negative(__m256i a) {
  return _mm256_add_epi16(a, _mm256_and_si256(_mm256_srai_epi16(a, 15), _mm256_set1_epi16(q)));
}

// a - q where a >= q: [0, 2q) -> [0, q).
inline __m256i sub_q_if_at_least_q(__m256i a) {
  return add_q_if_negative(_mm256_sub_epi16(a, _mm256_set1_epi16(q)));
}

// Any 16-bit a -> a mod q in [0, q).
inline __m256i reduce_full(__m256i a) { return add_q_if_negative(reduce_barrett(a)); }

// The sixteen coefficients at p (unaligned).
inline __m256i load16(const std::uint16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline void store16(std::uint16_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

}  // namespace
