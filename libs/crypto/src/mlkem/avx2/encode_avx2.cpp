// ByteEncode_d and ByteDecode_d (d = 1, 4, 10, 12) sixteen or thirty-two coefficients per step:
// bytes are moved to the 16-bit lane of their coefficient with a byte shuffle, bit offsets
// evened out with multiplications by powers of two, and packed back with multiply-adds that
// join neighbouring coefficients. Loads never reach past the encoded bytes; stores go to a
// padded local buffer first (wiped after), so nothing past the output is touched either.
#include <immintrin.h>
#include <string.h>  // explicit_bzero

#include <array>
#include <cstdint>
#include <cstring>

#include "mlkem/avx2/avx2.h"
#include "mlkem/montgomery.h"
#include "mlkem/params.h"

#pragma GCC target("avx2")

#include "mlkem/avx2/field_avx2.h"

namespace ovx::mlkem::avx2 {
namespace {

inline __m128i load128(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline __m256i two_windows(const std::uint8_t* low, const std::uint8_t* high) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(load128(low)), load128(high), 1);
}

// The raw 12-bit values of 24 bytes, as sixteen 16-bit lanes (no reduction).
inline __m256i unpack12(const std::uint8_t* p) {
  // Value 2m takes bytes 3m, 3m+1 (low 12 bits), value 2m+1 bytes 3m+1, 3m+2 (high 12 bits).
  // The upper half works on bytes 8..23, so its offsets are shifted by 8.
  const __m256i spread = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11,  //
                                          4, 5, 5, 6, 7, 8, 8, 9, 10, 11, 11, 12, 13, 14, 14, 15);
  const __m256i v = _mm256_shuffle_epi8(two_windows(p, p + 8), spread);
  return _mm256_blend_epi16(_mm256_and_si256(v, _mm256_set1_epi16(0x0FFF)),
                            _mm256_srli_epi16(v, 4), 0xAA);
}

// Sixteen coefficients below 2^16 -> their low d bits (d < 16).
inline __m256i low_bits(__m256i v, int d) {
  return _mm256_and_si256(v, _mm256_set1_epi16(static_cast<std::int16_t>((1 << d) - 1)));
}

// 32 coefficients (low bits only) -> 32 bytes in coefficient order.
inline __m256i to_bytes(__m256i first16, __m256i second16) {
  // packus interleaves the 128-bit halves; the permutation puts them back in order.
  return _mm256_permute4x64_epi64(_mm256_packus_epi16(first16, second16), 0xD8);
}

void decode12(const std::uint8_t* B, Poly& F) {
  for (int i = 0; i < n / 16; ++i) {
    store16(F.data() + 16 * i, sub_q_if_at_least_q(unpack12(B + 24 * i)));  // < 4096 < 2q
  }
}

// Coefficient t of a group of 8 starts at bit 10t: byte 10t / 8, shift 2 (t mod 4). The
// upper half's window starts at byte 4, so its group (bytes 10..19) is at offset 6 there.
void decode10(const std::uint8_t* B, Poly& F) {
  const __m256i spread = _mm256_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 6, 7, 7, 8, 8, 9,  //
                                          6, 7, 7, 8, 8, 9, 9, 10, 11, 12, 12, 13, 13, 14, 14, 15);
  // Shifting left by 6 - shift puts the value at bits 6..15; a logical shift right by 6 ends it.
  const __m256i align = _mm256_setr_epi16(64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1);
  for (int i = 0; i < n / 16; ++i) {
    const std::uint8_t* p = B + 20 * i;
    const __m256i v = _mm256_shuffle_epi8(two_windows(p, p + 4), spread);
    store16(F.data() + 16 * i, _mm256_srli_epi16(_mm256_mullo_epi16(v, align), 6));
  }
}

void decode4(const std::uint8_t* B, Poly& F) {
  const __m128i nibble = _mm_set1_epi8(0x0F);
  for (int i = 0; i < n / 32; ++i) {
    const __m128i x = load128(B + 16 * i);
    const __m128i low = _mm_and_si128(x, nibble);
    const __m128i high = _mm_and_si128(_mm_srli_epi16(x, 4), nibble);
    store16(F.data() + 32 * i, _mm256_cvtepu8_epi16(_mm_unpacklo_epi8(low, high)));
    store16(F.data() + 32 * i + 16, _mm256_cvtepu8_epi16(_mm_unpackhi_epi8(low, high)));
  }
}

void decode1(const std::uint8_t* B, Poly& F) {
  const __m256i bits =
      _mm256_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384,
                        static_cast<std::int16_t>(0x8000));
  for (int i = 0; i < n / 16; ++i) {
    std::uint16_t word;
    std::memcpy(&word, B + 2 * i, 2);  // little-endian, like the standard's bit order
    const __m256i set = _mm256_cmpeq_epi16(
        _mm256_and_si256(_mm256_set1_epi16(static_cast<std::int16_t>(word)), bits), bits);
    store16(F.data() + 16 * i, _mm256_and_si256(set, _mm256_set1_epi16(1)));
  }
}

// The encoders write whole registers; `out` has room for the overshoot of the last step.
template <std::size_t Size>
using Padded = std::array<std::uint8_t, Size + 32>;

// Coefficients 16 i .. 16 i + 15 as 24 bytes in the low part of a register: pairs join into
// 24-bit words (c0 + 4096 c1), whose three low bytes are kept.
inline __m256i pack12(const Poly& F, int i) {
  const __m256i join = _mm256_set1_epi32(1 | 4096 << 16);
  const __m256i keep3 = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                         0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m256i gather = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  const __m256i words = _mm256_madd_epi16(low_bits(load16(F.data() + 16 * i), 12), join);
  return _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, keep3), gather);
}

void encode12(const Poly& F, std::uint8_t* out) {
  for (int i = 0; i < n / 16; ++i) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 24 * i), pack12(F, i));
  }
}

// Pairs join into 20-bit words (c0 + 1024 c1), neighbouring words into 40 bits, whose five
// low bytes are kept: ten bytes per 128-bit half.
void encode10(const Poly& F, std::uint8_t* out) {
  const __m256i join = _mm256_set1_epi32(1 | 1024 << 16);
  const __m256i low_word = _mm256_set1_epi64x(0xFFFFFFFF);
  const __m256i keep5 = _mm256_setr_epi8(0, 1, 2, 3, 4, 8, 9, 10, 11, 12, -1, -1, -1, -1, -1, -1,  //
                                         0, 1, 2, 3, 4, 8, 9, 10, 11, 12, -1, -1, -1, -1, -1, -1);
  for (int i = 0; i < n / 16; ++i) {
    const __m256i words = _mm256_madd_epi16(low_bits(load16(F.data() + 16 * i), 10), join);
    const __m256i joined = _mm256_or_si256(
        _mm256_and_si256(words, low_word), _mm256_slli_epi64(_mm256_srli_epi64(words, 32), 20));
    const __m256i packed = _mm256_shuffle_epi8(joined, keep5);
    std::uint8_t* p = out + 20 * i;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(packed));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 10), _mm256_extracti128_si256(packed, 1));
  }
}

// 32 coefficients become 32 bytes; neighbouring bytes join as c0 + 16 c1.
void encode4(const Poly& F, std::uint8_t* out) {
  const __m256i join = _mm256_set1_epi16(1 | 16 << 8);
  for (int i = 0; i < n / 32; ++i) {
    const __m256i bytes = to_bytes(low_bits(load16(F.data() + 32 * i), 4),
                                   low_bits(load16(F.data() + 32 * i + 16), 4));
    const __m256i pairs = _mm256_maddubs_epi16(bytes, join);  // < 256 each
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(pairs, pairs), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), _mm256_castsi256_si128(packed));
  }
}

// Each coefficient's bit moved to the top of its byte and collected by movemask.
void encode1(const Poly& F, std::uint8_t* out) {
  for (int i = 0; i < n / 32; ++i) {
    const __m256i bytes = to_bytes(low_bits(load16(F.data() + 32 * i), 1),
                                   low_bits(load16(F.data() + 32 * i + 16), 1));
    const auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(bytes, 7)));
    std::memcpy(out + 4 * i, &mask, 4);  // little-endian, like the standard's bit order
  }
}

}  // namespace

void ByteEncode(const Poly& F, int d, std::uint8_t* B) {
  Padded<32 * 12> out;
  switch (d) {
    case 1: encode1(F, out.data()); break;
    case 4: encode4(F, out.data()); break;
    case 10: encode10(F, out.data()); break;
    default: encode12(F, out.data()); break;
  }
  std::memcpy(B, out.data(), 32 * static_cast<std::size_t>(d));
  explicit_bzero(out.data(), out.size());  // s_hat, m and u pass through here
}

// Exactly 24 bytes per step: the bytes after the part may already be in use.
void ByteEncode12Part(const Poly& F, int first, int last, std::uint8_t* B) {
  for (int i = first; i < last; ++i) {
    const __m256i packed = pack12(F, i);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(B + 24 * i), _mm256_castsi256_si128(packed));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(B + 24 * i + 16),
                     _mm256_extracti128_si256(packed, 1));
  }
}

Poly ByteDecode(const std::uint8_t* B, int d) {
  Poly F;
  switch (d) {
    case 1: decode1(B, F); break;
    case 4: decode4(B, F); break;
    case 10: decode10(B, F); break;
    default: decode12(B, F); break;
  }
  return F;
}

bool CoefficientsBelowQ(const std::uint8_t* B, std::size_t polys) {
  const __m256i modulus = _mm256_set1_epi16(q);
  __m256i below = _mm256_set1_epi16(-1);
  for (std::size_t i = 0; i < polys * (n / 16); ++i) {
    below = _mm256_and_si256(below, _mm256_cmpgt_epi16(modulus, unpack12(B + 24 * i)));
  }
  return _mm256_movemask_epi8(below) == -1;
}

}  // namespace ovx::mlkem::avx2
