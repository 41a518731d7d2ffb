// Base64 blocks on AVX-512 VBMI: byte permutes across the whole 64-byte register do the work
// of the narrower paths' shuffles, compares and multiplies. Encoding picks each symbol's six
// bits straight out of its group with a multishift and looks the symbol up in the 64-entry
// alphabet; decoding looks every byte up in a 128-entry table, where anything that is not a
// symbol comes out with its high bit set. Compiled for AVX-512 (the target pragma below the
// includes), so nothing here may run before the caller has checked the processor.
#include <immintrin.h>

#include "encoding/base64_alphabet.h"
#include "encoding/base64_paths.h"

#pragma GCC target("avx512f,avx512bw,avx512vbmi")

namespace ovx::base64::detail {
namespace {

// The 48 bytes a step consumes on one side and produces on the other.
constexpr __mmask64 kStepBytes = 0x0000'FFFF'FFFF'FFFFull;

template <std::size_t N>
struct alignas(64) Table {
  std::uint8_t bytes[N];
};

// Group k (bytes s0 s1 s2 at 3k) becomes the 32-bit lane k holding s2 s1 s0 s0, i.e. the
// group's 24 bits in order with the four fields at bits 18, 12, 6 and 0.
constexpr Table<64> kArrange = [] {
  Table<64> t{};
  for (int k = 0; k < 16; ++k) {
    t.bytes[4 * k] = static_cast<std::uint8_t>(3 * k + 2);
    t.bytes[4 * k + 1] = static_cast<std::uint8_t>(3 * k + 1);
    t.bytes[4 * k + 2] = static_cast<std::uint8_t>(3 * k);
    t.bytes[4 * k + 3] = static_cast<std::uint8_t>(3 * k);
  }
  return t;
}();

// The values of bytes 0..127; a permute index counts seven bits, so a byte of 128 or more
// finds some entry, and is caught by its own high bit instead.
constexpr Table<128> kValues = [] {
  Table<128> t{};
  for (int c = 0; c < 128; ++c) t.bytes[c] = kSymbolValue[static_cast<std::size_t>(c)];
  return t;
}();

// Lane k holds its group's 24 bits with s2 s1 s0 in bytes 0, 1, 2: out bytes 3k.. take them in
// the reverse order.
constexpr Table<64> kGather = [] {
  Table<64> t{};
  for (int k = 0; k < 16; ++k) {
    t.bytes[3 * k] = static_cast<std::uint8_t>(4 * k + 2);
    t.bytes[3 * k + 1] = static_cast<std::uint8_t>(4 * k + 1);
    t.bytes[3 * k + 2] = static_cast<std::uint8_t>(4 * k);
  }
  return t;
}();

}  // namespace

std::size_t encode_blocks_avx512vbmi(const std::uint8_t* in, std::size_t n, char* out) {
  if (n < 48) return 0;
  const __m512i arrange = _mm512_load_si512(kArrange.bytes);
  // Per 64-bit lane (two groups): the bit offsets of the symbols in output order.
  const __m512i fields = _mm512_set1_epi64(0x2026'2C32'0006'0C12);
  // Only the low six bits of a permute index count, so the bits the multishift brings in above
  // each field are ignored by the lookup.
  const __m512i alphabet = _mm512_loadu_si512(kAlphabet);

  std::size_t i = 0;
  for (; i + 48 <= n; i += 48, out += 64) {
    const __m512i bytes = _mm512_maskz_loadu_epi8(kStepBytes, in + i);
    const __m512i groups = _mm512_permutexvar_epi8(arrange, bytes);
    const __m512i values = _mm512_multishift_epi64_epi8(fields, groups);
    _mm512_storeu_si512(out, _mm512_permutexvar_epi8(values, alphabet));
  }
  return i;
}

std::size_t decode_blocks_avx512vbmi(const char* in, std::size_t n, std::uint8_t* out) {
  if (n < 64) return 0;
  const __m512i values_low = _mm512_load_si512(kValues.bytes);
  const __m512i values_high = _mm512_load_si512(kValues.bytes + 64);
  const __m512i join_pairs = _mm512_set1_epi32(0x0140'0140);
  const __m512i join_halves = _mm512_set1_epi32(0x0001'1000);
  const __m512i gather = _mm512_load_si512(kGather.bytes);

  std::size_t i = 0;
  for (; i + 64 <= n; i += 64, out += 48) {
    const __m512i symbols = _mm512_loadu_si512(in + i);
    const __m512i values = _mm512_permutex2var_epi8(values_low, symbols, values_high);
    if (_mm512_movepi8_mask(_mm512_or_si512(values, symbols)) != 0) break;
    const __m512i pairs = _mm512_maddubs_epi16(values, join_pairs);
    const __m512i lanes = _mm512_madd_epi16(pairs, join_halves);
    _mm512_mask_storeu_epi8(out, kStepBytes, _mm512_permutexvar_epi8(gather, lanes));
  }
  return i;
}

}  // namespace ovx::base64::detail
