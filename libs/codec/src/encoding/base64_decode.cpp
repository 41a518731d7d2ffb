#include <string>

#include "encoding/base64_alphabet.h"
#include "encoding/base64_paths.h"
#include "ovx/encoding/base64.h"

#if defined(__SSSE3__)
#include <tmmintrin.h>
#endif

namespace ovx::base64 {
namespace {

using detail::kNotASymbol;
using detail::kSymbolValue;

constexpr unsigned char kPad = '=';

Error invalid_symbol(unsigned char byte, std::size_t offset) {
  return Error("Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) +
               ".");
}

Error invalid_last_symbol(unsigned char byte, std::size_t offset) {
  return Error("Invalid last symbol " + std::to_string(byte) + ", offset " +
               std::to_string(offset) + ".");
}

bool is_symbol(unsigned char c) { return kSymbolValue[c] != kNotASymbol; }

#if defined(__SSSE3__)
// Decodes 16 symbols into 12 bytes per step and returns the symbols consumed; stops before the
// first block holding anything but symbols, which the scalar loop then reports precisely. Each
// step stores 16 bytes, so it keeps 4 bytes of the destination's remaining room untouched.
std::size_t decode_blocks(const char* in, std::size_t n, std::uint8_t* out) {
  // A byte is a symbol unless the class of its high nibble is among the classes its low nibble
  // rules out. Classes by high nibble: 0x01 for 2 ('+' '/'), 0x02 for 3 (digits), 0x04 for 4 and 6
  // (letters at low nibbles 1-F), 0x08 for 5 and 7 (letters at 0-A), 0x10 for all others.
  const __m128i excluded_by_low = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                                0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m128i class_of_high = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10,
                                              0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // Offset from a symbol to its value by high nibble; '/' is moved to slot 1, '+' keeps slot 2.
  const __m128i offsets = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i low_nibble = _mm_set1_epi8(0x0F);
  const __m128i slash = _mm_set1_epi8('/');
  const __m128i join_pairs = _mm_set1_epi32(0x01400140);
  const __m128i join_halves = _mm_set1_epi32(0x00011000);
  const __m128i to_big_endian =
      _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);

  std::size_t i = 0;
  for (; i + 24 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i hi = _mm_and_si128(_mm_srli_epi32(v, 4), low_nibble);
    const __m128i lo = _mm_and_si128(v, low_nibble);
    const __m128i bad =
        _mm_and_si128(_mm_shuffle_epi8(excluded_by_low, lo), _mm_shuffle_epi8(class_of_high, hi));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128())) != 0xFFFF) break;
    const __m128i slot = _mm_add_epi8(hi, _mm_cmpeq_epi8(v, slash));
    const __m128i values = _mm_add_epi8(v, _mm_shuffle_epi8(offsets, slot));
    const __m128i pairs = _mm_maddubs_epi16(values, join_pairs);
    const __m128i lanes = _mm_madd_epi16(pairs, join_halves);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i / 4 * 3),
                     _mm_shuffle_epi8(lanes, to_big_endian));
  }
  return i;
}
#else
std::size_t decode_blocks(const char*, std::size_t, std::uint8_t*) { return 0; }
#endif

// Decodes the quads of in[from, to) (to - from a multiple of 4).
Result<void> decode_quads(std::string_view in, std::size_t from, std::size_t to,
                          std::uint8_t* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  for (std::size_t i = from; i < to; i += 4, out += 3) {
    const std::uint32_t a = kSymbolValue[p[i]], b = kSymbolValue[p[i + 1]];
    const std::uint32_t c = kSymbolValue[p[i + 2]], d = kSymbolValue[p[i + 3]];
    if (((a | b | c | d) & 0x80) != 0) {  // kNotASymbol has the high bit set
      for (std::size_t j = i;; ++j) {
        if (!is_symbol(p[j])) return invalid_symbol(p[j], j);
      }
    }
    const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
    out[0] = static_cast<std::uint8_t>(v >> 16);
    out[1] = static_cast<std::uint8_t>(v >> 8);
    out[2] = static_cast<std::uint8_t>(v);
  }
  return {};
}

// Decodes the final 1..4 characters starting at start, where padding may appear, and returns the
// number of bytes written.
Result<std::size_t> decode_suffix(std::string_view in, std::size_t start, std::uint8_t* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  std::uint32_t bits = 0;
  std::size_t symbols = 0;
  std::size_t padding = 0;
  std::size_t first_pad = 0;
  for (std::size_t offset = start; offset < in.size(); ++offset) {
    const unsigned char c = p[offset];
    if (c == kPad) {
      if (offset - start < 2) return invalid_symbol(kPad, offset);
      if (padding++ == 0) first_pad = offset;
      continue;
    }
    if (padding != 0) return invalid_symbol(kPad, first_pad);
    if (!is_symbol(c)) return invalid_symbol(c, offset);
    bits = bits << 6 | kSymbolValue[c];
    ++symbols;
  }
  if (symbols < 2) return Error("Invalid input length: " + std::to_string(start + symbols));
  if ((padding + symbols) % 4 != 0) return Error("Invalid padding");

  const std::size_t bytes = symbols * 6 / 8;
  const std::size_t unused_bits = symbols * 6 % 8;
  if ((bits & ((1u << unused_bits) - 1)) != 0) {
    const std::size_t last = start + symbols - 1;
    return invalid_last_symbol(p[last], last);
  }
  bits >>= unused_bits;
  for (std::size_t k = 0; k < bytes; ++k) {
    out[k] = static_cast<std::uint8_t>(bits >> (8 * (bytes - 1 - k)));
  }
  return bytes;
}

}  // namespace

Result<std::size_t> decode_into(std::string_view in, std::uint8_t* out) {
  const std::size_t len = in.size();
  if (len == 0) return std::size_t{0};
  const std::size_t rem = len % 4;
  // A stray final byte after whole quads is reported before anything else.
  if (rem == 1) {
    const auto last = static_cast<unsigned char>(in[len - 1]);
    if (last != kPad && !is_symbol(last)) return invalid_symbol(last, len - 1);
  }
  const std::size_t suffix_start = rem != 0 ? len - rem : len - 4;

  std::size_t bulk = 0;
  switch (detail::blocks()) {
    case detail::Blocks::avx512vbmi:
      bulk = detail::decode_blocks_avx512vbmi(in.data(), suffix_start, out);
      [[fallthrough]];
    case detail::Blocks::avx2:
      bulk += detail::decode_blocks_avx2(in.data() + bulk, suffix_start - bulk, out + bulk / 4 * 3);
      break;
    case detail::Blocks::baseline:
      break;
  }
  bulk += decode_blocks(in.data() + bulk, suffix_start - bulk, out + bulk / 4 * 3);
  if (auto quads = decode_quads(in, bulk, suffix_start, out + bulk / 4 * 3); !quads) {
    return quads.error();
  }
  auto tail = decode_suffix(in, suffix_start, out + suffix_start / 4 * 3);
  if (!tail) return tail.error();
  return suffix_start / 4 * 3 + tail.value();
}

Result<Bytes> decode(std::string_view in) {
  Bytes out(decoded_length(in.size()));
  auto n = decode_into(in, out.data());
  if (!n) return n.error();
  out.resize(n.value());
  return out;
}

}  // namespace ovx::base64
