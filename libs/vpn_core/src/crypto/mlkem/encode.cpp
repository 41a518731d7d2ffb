/*
 * Packs the n coefficients of a polynomial into d-bit fields and unpacks them again, least
 * significant bit first. Both directions stream through a 32-bit accumulator that never holds more
 * than 19 bits.
 */
#include "crypto/mlkem/encode.h"

#include "crypto/mlkem/field.h"

namespace ovx::mlkem {

// With d = 4, coefficients 3 and 10 gather as 3 | 10 << 4 = 163 and leave as the single byte 0xA3.
// As n is 256, the total bit count is a multiple of 8 and nothing remains in acc at the end.
template <int d>
void ByteEncode(const Poly& F, std::span<std::uint8_t, kEncodedBytes<d>> B) {
  constexpr std::uint32_t kMask = (1u << d) - 1;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t out = 0;
  for (int i = 0; i < n; ++i) {
    acc |= (F[i] & kMask) << bits;
    bits += d;
    while (bits >= 8) {
      B[out++] = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

template <int d>
Poly ByteDecode(std::span<const std::uint8_t, kEncodedBytes<d>> B) {
  constexpr std::uint32_t kMask = (1u << d) - 1;
  Poly F;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t in = 0;
  for (int i = 0; i < n; ++i) {
    // Loads bytes only until one field is complete; surplus bits stay in acc for the next
    // coefficient.
    while (bits < d) {
      acc |= static_cast<std::uint32_t>(B[in++]) << bits;
      bits += 8;
    }
    const std::uint32_t value = acc & kMask;
    acc >>= d;
    bits -= d;
    // Twelve bits can also hold 3329 to 4095, which are not reduced: 3329 becomes 0 and 4095
    // becomes 766. Narrower fields stay below 1024 and need no reduction.
    if constexpr (d == 12) {
      F[i] = reduce_once(value);  // value < 4096 < 2q
    } else {
      F[i] = static_cast<std::uint16_t>(value);
    }
  }
  return F;
}

// The template bodies are defined in this source file, so another width needs its own
// instantiation here to link.
template void ByteEncode<1>(const Poly&, std::span<std::uint8_t, kEncodedBytes<1>>);
template void ByteEncode<4>(const Poly&, std::span<std::uint8_t, kEncodedBytes<4>>);
template void ByteEncode<10>(const Poly&, std::span<std::uint8_t, kEncodedBytes<10>>);
template void ByteEncode<12>(const Poly&, std::span<std::uint8_t, kEncodedBytes<12>>);
template Poly ByteDecode<1>(std::span<const std::uint8_t, kEncodedBytes<1>>);
template Poly ByteDecode<4>(std::span<const std::uint8_t, kEncodedBytes<4>>);
template Poly ByteDecode<10>(std::span<const std::uint8_t, kEncodedBytes<10>>);
template Poly ByteDecode<12>(std::span<const std::uint8_t, kEncodedBytes<12>>);

}  // namespace ovx::mlkem
