// NTT, inverse NTT and products in T_q with sixteen coefficients per register. The layers
// whose butterflies span at least sixteen coefficients pair whole registers; the last three
// (forward) or first three (inverse) pair coefficients inside a pair of registers, which are
// first shuffled so that every butterfly again runs between two registers, and shuffled back.
#include <immintrin.h>

#include <array>
#include <cstdint>

#include "mlkem/avx2/avx2.h"
#include "mlkem/montgomery.h"
#include "mlkem/params.h"
#include "mlkem/zetas.h"

#pragma GCC target("avx2")

#include "mlkem/avx2/field_avx2.h"

namespace ovx::mlkem::avx2 {
namespace {

// The zeta of butterfly group g (groups of 2 len coefficients, counted from 0) in the layer
// of half-width len: forward the standard's index runs up from 128 / len, inverse down from
// 256 / len - 1.
constexpr std::uint16_t forward_zeta(int len, int g) { return kZetas[128 / len + g]; }
constexpr std::uint16_t inverse_zeta(int len, int g) { return kZetas[256 / len - 1 - g]; }

struct ZetaVector {
  alignas(32) std::array<std::int16_t, 16> value;
  alignas(32) std::array<std::int16_t, 16> value_qinv;
};

// Where the first operand of each butterfly in a shuffled register pair comes from: element t
// of the shuffled "a" register holds coefficient offset(len, t) of the 32 the pair covers
// (see the shuffles in butterflies_within()).
constexpr int shuffled_offset(int len, int t) {
  const int lane = t / 8;
  const int r = t % 8;
  if (len == 8) return 16 * lane + r;                      // [v0 low half, v1 low half]
  if (len == 4) return 16 * (r / 4) + 8 * lane + r % 4;    // 64-bit words 0 of v0, v1
  return 16 * (r / 4) + 8 * lane + 4 * ((r / 2) % 2) + r % 2;  // len 2: 32-bit words 0, 2
}

// Zetas for the within-register layers: [layer: len 8, 4, 2][register pair p][element].
template <bool kInverse>
constexpr std::array<std::array<ZetaVector, 8>, 3> make_inner_zetas() {
  std::array<std::array<ZetaVector, 8>, 3> t{};
  for (int l = 0; l < 3; ++l) {
    const int len = 8 >> l;
    for (int p = 0; p < 8; ++p) {
      for (int e = 0; e < 16; ++e) {
        const int coefficient = 32 * p + shuffled_offset(len, e);
        const int g = coefficient / (2 * len);
        const MontConstant c =
            mont_constant(kInverse ? inverse_zeta(len, g) : forward_zeta(len, g));
        t[l][p].value[e] = c.value;
        t[l][p].value_qinv[e] = c.value_qinv;
      }
    }
  }
  return t;
}
constexpr auto kForwardInner = make_inner_zetas<false>();
constexpr auto kInverseInner = make_inner_zetas<true>();

// Zetas of the register-pairing layers, one per group: [len 128 .. 16 as 0 .. 3][group].
template <bool kInverse>
constexpr std::array<std::array<MontConstant, 8>, 4> make_outer_zetas() {
  std::array<std::array<MontConstant, 8>, 4> t{};
  for (int l = 0; l < 4; ++l) {
    const int len = 128 >> l;
    for (int g = 0; g < 128 / len; ++g) {
      t[l][g] = mont_constant(kInverse ? inverse_zeta(len, g) : forward_zeta(len, g));
    }
  }
  return t;
}
constexpr auto kForwardOuter = make_outer_zetas<false>();
constexpr auto kInverseOuter = make_outer_zetas<true>();

// A polynomial in sixteen registers (a C array: std::array would drop __m256i's attributes).
struct Registers {
  __m256i r[16];
  __m256i& operator[](int i) { return r[i]; }
};

Registers load(const Poly& f) {
  Registers v;
  for (int i = 0; i < 16; ++i) v[i] = load16(f.data() + 16 * i);
  return v;
}

void store(Poly& f, const Registers& v) {
  for (int i = 0; i < 16; ++i) store16(f.data() + 16 * i, v.r[i]);
}

// Cooley-Tukey: (a, b) -> (a + zeta b, a - zeta b); grows the bound by less than q.
inline void forward_butterfly(__m256i& a, __m256i& b, __m256i zeta, __m256i zeta_qinv) {
  const __m256i t = mul_montgomery(b, zeta, zeta_qinv);
  b = _mm256_sub_epi16(a, t);
  a = _mm256_add_epi16(a, t);
}

// Gentleman-Sande: (a, b) -> (a + b, zeta (b - a)); the second in (-q, q).
inline void inverse_butterfly(__m256i& a, __m256i& b, __m256i zeta, __m256i zeta_qinv) {
  const __m256i sum = _mm256_add_epi16(a, b);
  b = mul_montgomery(_mm256_sub_epi16(b, a), zeta, zeta_qinv);
  a = sum;
}

template <bool kInverse>
inline void butterfly(__m256i& a, __m256i& b, __m256i zeta, __m256i zeta_qinv) {
  if constexpr (kInverse) {
    inverse_butterfly(a, b, zeta, zeta_qinv);
  } else {
    forward_butterfly(a, b, zeta, zeta_qinv);
  }
}

// One layer of half-width len >= 16 over all sixteen registers.
template <bool kInverse>
inline void butterflies_across(Registers& v, int len, const std::array<MontConstant, 8>& zetas) {
  const int step = len / 16;
  for (int start = 0, g = 0; start < 16; start += 2 * step, ++g) {
    const __m256i zeta = _mm256_set1_epi16(zetas[g].value);
    const __m256i zeta_qinv = _mm256_set1_epi16(zetas[g].value_qinv);
    for (int j = start; j < start + step; ++j)
      butterfly<kInverse>(v[j], v[j + step], zeta, zeta_qinv);
  }
}

// One layer of half-width len (8, 4 or 2) on the 32 coefficients in v0, v1.
template <bool kInverse>
inline void butterflies_within(__m256i& v0, __m256i& v1, int len, const ZetaVector& z) {
  const __m256i zeta = _mm256_load_si256(reinterpret_cast<const __m256i*>(z.value.data()));
  const __m256i zeta_qinv =
      _mm256_load_si256(reinterpret_cast<const __m256i*>(z.value_qinv.data()));
  __m256i a, b;
  if (len == 8) {  // 128-bit halves
    a = _mm256_permute2x128_si256(v0, v1, 0x20);
    b = _mm256_permute2x128_si256(v0, v1, 0x31);
    butterfly<kInverse>(a, b, zeta, zeta_qinv);
    v0 = _mm256_permute2x128_si256(a, b, 0x20);
    v1 = _mm256_permute2x128_si256(a, b, 0x31);
  } else if (len == 4) {  // 64-bit words
    a = _mm256_unpacklo_epi64(v0, v1);
    b = _mm256_unpackhi_epi64(v0, v1);
    butterfly<kInverse>(a, b, zeta, zeta_qinv);
    v0 = _mm256_unpacklo_epi64(a, b);
    v1 = _mm256_unpackhi_epi64(a, b);
  } else {  // 32-bit words: 0, 2 | 1, 3 of each 128-bit lane first (the swap is its own inverse)
    const __m256i s0 = _mm256_shuffle_epi32(v0, 0xD8);
    const __m256i s1 = _mm256_shuffle_epi32(v1, 0xD8);
    a = _mm256_unpacklo_epi64(s0, s1);
    b = _mm256_unpackhi_epi64(s0, s1);
    butterfly<kInverse>(a, b, zeta, zeta_qinv);
    v0 = _mm256_shuffle_epi32(_mm256_unpacklo_epi64(a, b), 0xD8);
    v1 = _mm256_shuffle_epi32(_mm256_unpackhi_epi64(a, b), 0xD8);
  }
}

void reduce_all(Registers& v) {
  for (auto& r : v.r) r = reduce_barrett(r);
}

}  // namespace

// Bounds: input [0, q); each layer adds less than q, so after seven |x| < 8q < 2^15.
void NTT(Poly& f) {
  Registers v = load(f);
  for (int l = 0; l < 4; ++l) butterflies_across<false>(v, 128 >> l, kForwardOuter[l]);
  for (int l = 0; l < 3; ++l) {
    for (int p = 0; p < 8; ++p)
      butterflies_within<false>(v[2 * p], v[2 * p + 1], 8 >> l, kForwardInner[l][p]);
  }
  for (auto& r : v.r) r = reduce_full(r);
  store(f, v);
}

// Bounds: sums double per layer and differences are multiplied back into (-q, q), so from
// [0, q) three layers reach less than 8q < 2^15. One Barrett reduction after the third layer
// brings every value to |x| <= q/2, from where the last four layers reach at most 8q again,
// small enough for the final multiplication by 128^-1.
void NTT_inv(Poly& f) {
  Registers v = load(f);
  for (int l = 2; l >= 0; --l) {
    for (int p = 0; p < 8; ++p)
      butterflies_within<true>(v[2 * p], v[2 * p + 1], 8 >> l, kInverseInner[l][p]);
  }
  reduce_all(v);
  for (int l = 3; l >= 0; --l) butterflies_across<true>(v, 128 >> l, kInverseOuter[l]);
  constexpr MontConstant kScale = mont_constant(kInverse128);
  for (auto& r : v.r) r = add_q_if_negative(mul_montgomery(r, kScale));
  store(f, v);
}

namespace {

// gamma_i = zeta^(2 BitRev7(i) + 1) at the odd positions of register m (pairs 8m .. 8m + 7).
constexpr std::array<ZetaVector, 16> kGammaVectors = [] {
  std::array<ZetaVector, 16> t{};
  for (int m = 0; m < 16; ++m) {
    for (int r = 0; r < 8; ++r) {
      const MontConstant c = mont_constant(kGammas[8 * m + r]);
      t[m].value[2 * r + 1] = c.value;
      t[m].value_qinv[2 * r + 1] = c.value_qinv;
    }
  }
  return t;
}();

}  // namespace

// Per coefficient pair (a0, a1), (b0, b1) with modulus X^2 - gamma:
//   c0 = a0 b0 + a1 (b1 gamma mod q),  c1 = a0 b1 + a1 b0,
// each one 16x16 -> 32-bit multiply-add of a with (b0, b1 gamma) or (b1, b0). The sums over
// all `count` products stay below 2 count q^2 < 2^31 for count <= 3 and are reduced once.
Poly MultiplyAccumulateNTTs(const Poly* a, const Poly* b, int count) {
  Poly h;
  MultiplyAccumulateNTTs(a, b, count, nullptr, h, 0, n / 16);
  return h;
}

void MultiplyAccumulateNTTs(const Poly* a, const Poly* b, int count, const Poly* c, Poly& h,
                            int first, int last) {
  const __m256i swap_pairs = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
                                              2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
  constexpr MontConstant kR2 = mont_constant(kR);  // times R: undoes the reduction's 2^-16
  for (int m = first; m < last; ++m) {
    const __m256i gamma =
        _mm256_load_si256(reinterpret_cast<const __m256i*>(kGammaVectors[m].value.data()));
    const __m256i gamma_qinv =
        _mm256_load_si256(reinterpret_cast<const __m256i*>(kGammaVectors[m].value_qinv.data()));
    __m256i c0 = _mm256_setzero_si256();
    __m256i c1 = _mm256_setzero_si256();
    for (int j = 0; j < count; ++j) {
      const __m256i x = load16(a[j].data() + 16 * m);
      const __m256i y = load16(b[j].data() + 16 * m);
      const __m256i y_gamma = _mm256_blend_epi16(y, mul_montgomery(y, gamma, gamma_qinv), 0xAA);
      c0 = _mm256_add_epi32(c0, _mm256_madd_epi16(x, y_gamma));
      c1 = _mm256_add_epi32(c1, _mm256_madd_epi16(x, _mm256_shuffle_epi8(y, swap_pairs)));
    }
    // Montgomery reduction of each 32-bit sum s = 2^16 hi + lo, in the low 16 bits of its
    // 32-bit word: (hi - (lo q^-1 q) >> 16) = s 2^-16 mod q, in (-q, q) as |s| < 2^27.
    const auto reduce32 = [&](__m256i s) {
      const __m256i t = _mm256_mullo_epi16(s, _mm256_set1_epi16(static_cast<std::int16_t>(kQInv)));
      const __m256i r = _mm256_sub_epi16(_mm256_srai_epi32(s, 16),
                                         _mm256_mulhi_epi16(t, _mm256_set1_epi16(q)));
      return add_q_if_negative(mul_montgomery(r, kR2));
    };
    const __m256i even = reduce32(c0);
    const __m256i odd = _mm256_slli_epi32(reduce32(c1), 16);
    __m256i sum = _mm256_blend_epi16(even, odd, 0xAA);
    if (c != nullptr) sum = sub_q_if_at_least_q(_mm256_add_epi16(sum, load16(c->data() + 16 * m)));
    store16(h.data() + 16 * m, sum);
  }
}

}  // namespace ovx::mlkem::avx2
