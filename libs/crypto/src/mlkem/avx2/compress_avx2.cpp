// Compress_d and Decompress_d on sixteen coefficients per register, with the same integer
// arithmetic as the portable functions (compress.h), so the results are identical.
#include <immintrin.h>

#include <cstdint>

#include "mlkem/avx2/avx2.h"
#include "mlkem/montgomery.h"
#include "mlkem/params.h"

#pragma GCC target("avx2")

#include "mlkem/avx2/field_avx2.h"

namespace ovx::mlkem::avx2 {
namespace {

// floor(((x << d) + (q - 1) / 2) / q) mod 2^d for eight 32-bit x in [0, q): the quotient as
// (a * ceil(2^35 / q)) >> 35, one 64-bit product per lane. Secret input; no branches.
inline __m256i compress8(__m256i x, __m128i d, __m256i mask) {
  constexpr int kShift = 35;
  constexpr std::uint64_t kReciprocal = ((std::uint64_t{1} << kShift) + q - 1) / q;
  const __m256i reciprocal = _mm256_set1_epi64x(static_cast<long long>(kReciprocal));
  const __m256i a = _mm256_add_epi32(_mm256_sll_epi32(x, d), _mm256_set1_epi32((q - 1) / 2));
  const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(a, reciprocal), kShift);
  const __m256i odd = _mm256_slli_epi64(
      _mm256_srli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(a, 32), reciprocal), kShift), 32);
  return _mm256_and_si256(_mm256_blend_epi32(even, odd, 0xAA), mask);
}

}  // namespace

Poly Compress(const Poly& f, int d) {
  const __m128i shift = _mm_cvtsi32_si128(d);
  const __m256i mask = _mm256_set1_epi32((1 << d) - 1);
  Poly out;
  for (int i = 0; i < n; i += 16) {
    const __m256i x = load16(f.data() + i);
    const __m256i low = compress8(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(x)), shift, mask);
    const __m256i high =
        compress8(_mm256_cvtepu16_epi32(_mm256_extracti128_si256(x, 1)), shift, mask);
    // packus works within 128-bit halves: (low 0-3, high 0-3 | low 4-7, high 4-7), reordered.
    store16(out.data() + i, _mm256_permute4x64_epi64(_mm256_packus_epi32(low, high), 0xD8));
  }
  return out;
}

// round(q y / 2^d) = (y q + 2^(d-1)) >> d = (y 2^(15-d) q + 2^14) >> 15, which is exactly
// what the rounding high multiply computes; y 2^(15-d) < 2^15 for y < 2^d.
Poly Decompress(const Poly& f, int d) {
  const __m128i shift = _mm_cvtsi32_si128(15 - d);
  const __m256i modulus = _mm256_set1_epi16(q);
  Poly out;
  for (int i = 0; i < n; i += 16) {
    const __m256i y = _mm256_sll_epi16(load16(f.data() + i), shift);
    store16(out.data() + i, _mm256_mulhrs_epi16(y, modulus));
  }
  return out;
}

}  // namespace ovx::mlkem::avx2
