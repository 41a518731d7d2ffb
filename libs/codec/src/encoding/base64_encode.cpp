#include <cstring>

#include "encoding/base64_alphabet.h"
#include "encoding/base64_paths.h"
#include "ovx/encoding/base64.h"

#if defined(__SSSE3__)
#include <tmmintrin.h>
#endif

namespace ovx::base64 {
namespace {

using detail::kAlphabet;

#if defined(__SSSE3__)
// Encodes 12 bytes into 16 symbols per step and returns the bytes consumed. Each step loads 16
// bytes, so it stops while at least 4 bytes beyond the block remain readable.
std::size_t encode_blocks(const std::uint8_t* in, std::size_t n, char* out) {
  // Per 32-bit lane the bytes s0 s1 s2 are arranged as s1 s0 s2 s1, so that the four 6-bit
  // fields sit in fixed bit positions of the two 16-bit halves.
  const __m128i arrange = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m128i fields_ac = _mm_set1_epi32(0x0FC0FC00);
  const __m128i shift_ac = _mm_set1_epi32(0x04000040);
  const __m128i fields_bd = _mm_set1_epi32(0x003F03F0);
  const __m128i shift_bd = _mm_set1_epi32(0x01000010);
  // Offset from a 6-bit value to its symbol, selected per range of values (see to_ascii below).
  const __m128i offsets =
      _mm_setr_epi8(71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0);
  const __m128i above_lowercase = _mm_set1_epi8(51);
  const __m128i uppercase_limit = _mm_set1_epi8(26);
  const __m128i uppercase_slot = _mm_set1_epi8(13);

  std::size_t i = 0;
  for (; i + 16 <= n; i += 12) {
    const __m128i bytes =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), arrange);
    const __m128i ac = _mm_mulhi_epu16(_mm_and_si128(bytes, fields_ac), shift_ac);
    const __m128i bd = _mm_mullo_epi16(_mm_and_si128(bytes, fields_bd), shift_bd);
    const __m128i values = _mm_or_si128(ac, bd);
    // to_ascii: slot 0 for 26..51, 1..12 for 52..63, 13 for 0..25.
    __m128i slot = _mm_subs_epu8(values, above_lowercase);
    const __m128i is_upper = _mm_cmpgt_epi8(uppercase_limit, values);
    slot = _mm_or_si128(slot, _mm_and_si128(is_upper, uppercase_slot));
    const __m128i symbols = _mm_add_epi8(values, _mm_shuffle_epi8(offsets, slot));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i / 3 * 4), symbols);
  }
  return i;
}
#else
std::size_t encode_blocks(const std::uint8_t*, std::size_t, char*) { return 0; }
#endif

void encode_triples(const std::uint8_t* in, std::size_t n, char* out) {
  for (std::size_t i = 0; i + 3 <= n; i += 3, out += 4) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[v >> 12 & 63];
    out[2] = kAlphabet[v >> 6 & 63];
    out[3] = kAlphabet[v & 63];
  }
}

void encode_final_group(const std::uint8_t* in, std::size_t n, char* out) {
  if (n == 0) return;
  const std::uint32_t v = std::uint32_t{in[0]} << 16 | (n == 2 ? std::uint32_t{in[1]} << 8 : 0);
  out[0] = kAlphabet[v >> 18];
  out[1] = kAlphabet[v >> 12 & 63];
  out[2] = n == 2 ? kAlphabet[v >> 6 & 63] : '=';
  out[3] = '=';
}

}  // namespace

void encode_into(std::span<const std::uint8_t> in, char* out) {
  const std::size_t n = in.size();
  const std::size_t whole = n - n % 3;
  std::size_t done = 0;
  switch (detail::blocks()) {
    case detail::Blocks::avx512vbmi:
      done = detail::encode_blocks_avx512vbmi(in.data(), whole, out);
      [[fallthrough]];
    case detail::Blocks::avx2:
      done += detail::encode_blocks_avx2(in.data() + done, whole - done, out + done / 3 * 4);
      break;
    case detail::Blocks::baseline:
      break;
  }
  done += encode_blocks(in.data() + done, whole - done, out + done / 3 * 4);
  encode_triples(in.data() + done, whole - done, out + done / 3 * 4);
  encode_final_group(in.data() + whole, n - whole, out + whole / 3 * 4);
}

std::string encode(std::span<const std::uint8_t> in) {
  std::string out(encoded_length(in.size()), '\0');
  encode_into(in, out.data());
  return out;
}

}  // namespace ovx::base64
