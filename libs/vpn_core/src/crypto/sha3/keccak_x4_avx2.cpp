// Compiled for AVX2 (the target pragma below the includes), so nothing here may run before
// the caller has checked the processor.
#include <immintrin.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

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

namespace {

// Rows r[s] = four consecutive words of state s -> columns: c[w] = word w of all four states.
inline void transpose(const __m256i r[4], __m256i c[4]) {
  const __m256i t0 = _mm256_unpacklo_epi64(r[0], r[1]);  // r0w0 r1w0 | r0w2 r1w2
  const __m256i t1 = _mm256_unpackhi_epi64(r[0], r[1]);  // r0w1 r1w1 | r0w3 r1w3
  const __m256i t2 = _mm256_unpacklo_epi64(r[2], r[3]);
  const __m256i t3 = _mm256_unpackhi_epi64(r[2], r[3]);
  c[0] = _mm256_permute2x128_si256(t0, t2, 0x20);
  c[1] = _mm256_permute2x128_si256(t1, t3, 0x20);
  c[2] = _mm256_permute2x128_si256(t0, t2, 0x31);
  c[3] = _mm256_permute2x128_si256(t1, t3, 0x31);
}

static_assert(std::endian::native == std::endian::little);  // AVX2 implies x86

}  // namespace

void XorBlocksX4(KeccakStateX4& A, const std::array<const std::uint8_t*, 4>& in, std::size_t words) {
  std::size_t i = 0;
  for (; i + 4 <= words; i += 4) {
    __m256i rows[4], columns[4];
    for (int s = 0; s < 4; ++s) {
      rows[s] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[s] + 8 * i));
    }
    transpose(rows, columns);
    for (std::size_t w = 0; w < 4; ++w) {
      auto* lane = reinterpret_cast<__m256i*>(&A.lanes[4 * (i + w)]);
      _mm256_store_si256(lane, _mm256_xor_si256(_mm256_load_si256(lane), columns[w]));
    }
  }
  for (; i < words; ++i) {
    for (std::size_t s = 0; s < 4; ++s) {
      std::uint64_t word;
      std::memcpy(&word, in[s] + 8 * i, 8);
      A.lanes[4 * i + s] ^= word;
    }
  }
}

void ExtractBlocksX4(const KeccakStateX4& A, const std::array<std::uint8_t*, 4>& out,
                     std::size_t words) {
  std::size_t i = 0;
  for (; i + 4 <= words; i += 4) {
    __m256i columns[4], rows[4];
    for (std::size_t w = 0; w < 4; ++w) {
      columns[w] = _mm256_load_si256(reinterpret_cast<const __m256i*>(&A.lanes[4 * (i + w)]));
    }
    transpose(columns, rows);  // the transpose is its own inverse
    for (int s = 0; s < 4; ++s) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[s] + 8 * i), rows[s]);
    }
  }
  for (; i < words; ++i) {
    for (std::size_t s = 0; s < 4; ++s) std::memcpy(out[s] + 8 * i, &A.lanes[4 * i + s], 8);
  }
}

}  // namespace ovx::sha3
