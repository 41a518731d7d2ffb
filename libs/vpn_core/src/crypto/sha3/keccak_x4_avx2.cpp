// Compiled for AVX2 (the target pragma below the includes), so nothing here may run before
// the caller has checked the processor.
#include <immintrin.h>

#include <array>
#include <cstdint>

#include "crypto/sha3/keccak_x4.h"

#pragma GCC target("avx2")

namespace {

// One lane of each of the four states (__m256i without its may_alias attribute, which a
// template argument would drop with a warning).
using Lane = long long __attribute__((vector_size(32)));

inline Lane and_not(Lane a, Lane b) { return _mm256_andnot_si256(a, b); }

template <int r>
inline Lane rotate_left(Lane a) {
  if constexpr (r == 0) {
    return a;
  } else if constexpr (r == 8 || r == 56) {
    // Whole-byte rotations are one byte shuffle.
    constexpr int s = r / 8;
    const __m256i index = _mm256_setr_epi8(
        (8 - s) % 8, (9 - s) % 8, (10 - s) % 8, (11 - s) % 8, (12 - s) % 8, (13 - s) % 8,
        (14 - s) % 8, (15 - s) % 8, 8 + (8 - s) % 8, 8 + (9 - s) % 8, 8 + (10 - s) % 8,
        8 + (11 - s) % 8, 8 + (12 - s) % 8, 8 + (13 - s) % 8, 8 + (14 - s) % 8, 8 + (15 - s) % 8,
        (8 - s) % 8, (9 - s) % 8, (10 - s) % 8, (11 - s) % 8, (12 - s) % 8, (13 - s) % 8,
        (14 - s) % 8, (15 - s) % 8, 8 + (8 - s) % 8, 8 + (9 - s) % 8, 8 + (10 - s) % 8,
        8 + (11 - s) % 8, 8 + (12 - s) % 8, 8 + (13 - s) % 8, 8 + (14 - s) % 8,
        8 + (15 - s) % 8);
    return _mm256_shuffle_epi8(a, index);
  } else {
    return _mm256_or_si256(_mm256_slli_epi64(a, r), _mm256_srli_epi64(a, 64 - r));
  }
}

inline Lane xor_constant(Lane a, std::uint64_t c) {
  return _mm256_xor_si256(a, _mm256_set1_epi64x(static_cast<long long>(c)));
}

}  // namespace

#include "crypto/sha3/keccak_rounds.h"

namespace ovx::sha3 {

void KeccakF1600x4(KeccakStateX4& state) {
  std::array<Lane, 25> A;
  for (std::size_t i = 0; i < 25; ++i) {
    A[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(&state.lanes[4 * i]));
  }
  keccak_f1600(A);
  for (std::size_t i = 0; i < 25; ++i) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(&state.lanes[4 * i]), A[i]);
  }
}

}  // namespace ovx::sha3
