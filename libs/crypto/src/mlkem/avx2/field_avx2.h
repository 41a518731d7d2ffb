// Z_q arithmetic on sixteen signed 16-bit coefficients per register. Include only after the
// AVX2 target pragma of an AVX2 source; everything here has internal linkage, and hides
// the scalar functions of the same names (montgomery.h) inside the avx2 namespace.
//
// Representation: inside the AVX2 code coefficients are signed and only bounded (each
// function states the bound it needs and gives); at the boundaries of the functions in
// avx2.h they are fully reduced, in [0, q), as everywhere else.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "mlkem/montgomery.h"  // included by the source before its target pragma
#include "mlkem/params.h"

namespace ovx::mlkem::avx2 {
namespace {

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
}  // namespace ovx::mlkem::avx2
