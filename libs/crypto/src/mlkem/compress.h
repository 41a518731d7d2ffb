// Compress_d and Decompress_d (FIPS 203, section 4.2.1). Compress runs on secret values
// (the decrypted message, u and v before packing), so the rounded division by q is a
// multiplication by a fixed-point reciprocal and a shift, never a hardware divide.
#pragma once

#include <cstdint>

#include "mlkem/avx2/avx2.h"
#include "mlkem/dispatch.h"
#include "mlkem/params.h"

namespace ovx::mlkem {

// round(2^d / q * x) mod 2^d, for x in [0, q) and 1 <= d <= 11.
template <int d>
inline std::uint16_t Compress(std::uint16_t x) {
  static_assert(d >= 1 && d <= 11);
  // floor(a / q) == (a * ceil(2^35 / q)) >> 35 for every a < 2^23, and
  // a = x * 2^d + (q - 1) / 2 < 2^23 rounds to nearest (q is odd, so there are no ties).
  constexpr int kShift = 35;
  constexpr std::uint64_t kReciprocal = ((std::uint64_t{1} << kShift) + q - 1) / q;
  const std::uint64_t a = (static_cast<std::uint64_t>(x) << d) + (q - 1) / 2;
  return static_cast<std::uint16_t>(((a * kReciprocal) >> kShift) & ((1u << d) - 1));
}

// round(q / 2^d * y), for y in [0, 2^d).
template <int d>
inline std::uint16_t Decompress(std::uint16_t y) {
  return static_cast<std::uint16_t>((static_cast<std::uint32_t>(y) * q + (1u << (d - 1))) >> d);
}

template <int d>
inline Poly Compress(const Poly& f) {
  if (UseAvx2()) return avx2::Compress(f, d);
  Poly out;
  for (int i = 0; i < n; ++i) out[i] = Compress<d>(f[i]);
  return out;
}

template <int d>
inline Poly Decompress(const Poly& f) {
  if (UseAvx2()) return avx2::Decompress(f, d);
  Poly out;
  for (int i = 0; i < n; ++i) out[i] = Decompress<d>(f[i]);
  return out;
}

}  // namespace ovx::mlkem
