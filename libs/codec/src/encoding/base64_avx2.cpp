// The SSSE3 blocks of base64_encode.cpp and base64_decode.cpp on 256-bit registers: the same
// lookups and multiplies per 128-bit lane, with the lanes' results joined at the end.
#include <immintrin.h>

#include "encoding/base64_paths.h"

#pragma GCC target("avx2")

namespace ovx::base64::detail {
namespace {

// The same 16 bytes in both lanes, for per-lane shuffles.
__m256i both_lanes(__m128i v) { return _mm256_broadcastsi128_si256(v); }

}  // namespace

std::size_t encode_blocks_avx2(const std::uint8_t* in, std::size_t n, char* out) {
  // Per 32-bit lane the bytes s0 s1 s2 are arranged as s1 s0 s2 s1, so that the four 6-bit
  // fields sit in fixed bit positions of the two 16-bit halves.
  const __m256i arrange =
      both_lanes(_mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
  const __m256i fields_ac = _mm256_set1_epi32(0x0FC0FC00);
  const __m256i shift_ac = _mm256_set1_epi32(0x04000040);
  const __m256i fields_bd = _mm256_set1_epi32(0x003F03F0);
  const __m256i shift_bd = _mm256_set1_epi32(0x01000010);
  // Offset from a 6-bit value to its symbol: slot 0 for 26..51, 1..12 for 52..63, 13 for 0..25.
  const __m256i offsets =
      both_lanes(_mm_setr_epi8(71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0));
  const __m256i above_lowercase = _mm256_set1_epi8(51);
  const __m256i uppercase_limit = _mm256_set1_epi8(26);
  const __m256i uppercase_slot = _mm256_set1_epi8(13);

  std::size_t i = 0;
  for (; i + 28 <= n; i += 24) {
    // Lane 0 takes bytes 0..11, lane 1 bytes 12..23 (each loads 16).
    const __m256i loaded = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12)), 1);
    const __m256i bytes = _mm256_shuffle_epi8(loaded, arrange);
    const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(bytes, fields_ac), shift_ac);
    const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(bytes, fields_bd), shift_bd);
    const __m256i values = _mm256_or_si256(ac, bd);
    __m256i slot = _mm256_subs_epu8(values, above_lowercase);
    const __m256i is_upper = _mm256_cmpgt_epi8(uppercase_limit, values);
    slot = _mm256_or_si256(slot, _mm256_and_si256(is_upper, uppercase_slot));
    const __m256i symbols = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, slot));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i / 3 * 4), symbols);
  }
  return i;
}

std::size_t decode_blocks_avx2(const char* in, std::size_t n, std::uint8_t* out) {
  // A byte is a symbol unless the class of its high nibble is among the classes its low nibble
  // rules out (see base64_decode.cpp for the classes).
  const __m256i excluded_by_low =
      both_lanes(_mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13,
                               0x1A, 0x1B, 0x1B, 0x1B, 0x1A));
  const __m256i class_of_high =
      both_lanes(_mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10,
                               0x10, 0x10, 0x10, 0x10, 0x10));
  const __m256i offsets =
      both_lanes(_mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0));
  const __m256i low_nibble = _mm256_set1_epi8(0x0F);
  const __m256i slash = _mm256_set1_epi8('/');
  const __m256i join_pairs = _mm256_set1_epi32(0x01400140);
  const __m256i join_halves = _mm256_set1_epi32(0x00011000);
  const __m256i to_big_endian =
      both_lanes(_mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
  // Each lane's 12 bytes next to each other: dwords 0-2 and 4-6.
  const __m256i join_lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);

  // A step stores 32 bytes for its 24: stopping 12 symbols early keeps the extra 8 inside the
  // bytes that later steps or the caller's tail write.
  std::size_t i = 0;
  for (; i + 44 <= n; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(v, 4), low_nibble);
    const __m256i lo = _mm256_and_si256(v, low_nibble);
    const __m256i bad = _mm256_and_si256(_mm256_shuffle_epi8(excluded_by_low, lo),
                                         _mm256_shuffle_epi8(class_of_high, hi));
    if (!_mm256_testz_si256(bad, bad)) break;
    const __m256i slot = _mm256_add_epi8(hi, _mm256_cmpeq_epi8(v, slash));
    const __m256i values = _mm256_add_epi8(v, _mm256_shuffle_epi8(offsets, slot));
    const __m256i pairs = _mm256_maddubs_epi16(values, join_pairs);
    const __m256i lanes = _mm256_madd_epi16(pairs, join_halves);
    const __m256i packed =
        _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(lanes, to_big_endian), join_lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i / 4 * 3), packed);
  }
  return i;
}

}  // namespace ovx::base64::detail
