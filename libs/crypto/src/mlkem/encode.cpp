#include "mlkem/encode.h"

#include "mlkem/avx2/avx2.h"
#include "mlkem/dispatch.h"
#include "mlkem/field.h"

namespace ovx::mlkem {

namespace {

// Coefficients move in groups that fill whole bytes (8 / gcd(d, 8) coefficients, d of them
// bytes), through a 64-bit accumulator; the bit order is that of the standard's bit arrays.
template <int d>
constexpr int kGroup = d % 8 == 0 ? 1 : d % 4 == 0 ? 2 : d % 2 == 0 ? 4 : 8;
static_assert(kGroup<12> * 12 <= 64 && kGroup<10> * 10 <= 64);

// Groups [first, last) of ByteEncode_d(F) into their places in B.
template <int d>
void encode_groups(const Poly& F, int first, int last, std::span<std::uint8_t, kEncodedBytes<d>> B) {
  constexpr std::uint64_t kMask = (1u << d) - 1;
  constexpr int g = kGroup<d>;
  constexpr int kBytes = g * d / 8;
  for (int i = first; i < last; ++i) {
    std::uint64_t acc = 0;
    for (int t = 0; t < g; ++t) acc |= (F[g * i + t] & kMask) << (d * t);
    for (int b = 0; b < kBytes; ++b) B[kBytes * i + b] = static_cast<std::uint8_t>(acc >> (8 * b));
  }
}

}  // namespace

template <int d>
void ByteEncode(const Poly& F, std::span<std::uint8_t, kEncodedBytes<d>> B) {
  if (UseAvx2()) return avx2::ByteEncode(F, d, B.data());
  encode_groups<d>(F, 0, n / kGroup<d>, B);
}

void ByteEncode12Part(const Poly& F, int first, int last,
                      std::span<std::uint8_t, kEncodedBytes<12>> B) {
  if (UseAvx2()) return avx2::ByteEncode12Part(F, first, last, B.data());
  constexpr int kGroupsPer16 = 16 / kGroup<12>;
  encode_groups<12>(F, kGroupsPer16 * first, kGroupsPer16 * last, B);
}

template <int d>
Poly ByteDecode(std::span<const std::uint8_t, kEncodedBytes<d>> B) {
  if (UseAvx2()) return avx2::ByteDecode(B.data(), d);
  constexpr std::uint64_t kMask = (1u << d) - 1;
  constexpr int g = kGroup<d>;
  constexpr int kBytes = g * d / 8;
  Poly F;
  for (int i = 0; i < n / g; ++i) {
    std::uint64_t acc = 0;
    for (int b = 0; b < kBytes; ++b)
      acc |= static_cast<std::uint64_t>(B[kBytes * i + b]) << (8 * b);
    for (int t = 0; t < g; ++t) {
      const auto value = static_cast<std::uint32_t>((acc >> (d * t)) & kMask);
      if constexpr (d == 12) {
        F[g * i + t] = reduce_once(value);  // value < 4096 < 2q
      } else {
        F[g * i + t] = static_cast<std::uint16_t>(value);
      }
    }
  }
  return F;
}

template void ByteEncode<1>(const Poly&, std::span<std::uint8_t, kEncodedBytes<1>>);
template void ByteEncode<4>(const Poly&, std::span<std::uint8_t, kEncodedBytes<4>>);
template void ByteEncode<10>(const Poly&, std::span<std::uint8_t, kEncodedBytes<10>>);
template void ByteEncode<12>(const Poly&, std::span<std::uint8_t, kEncodedBytes<12>>);
template Poly ByteDecode<1>(std::span<const std::uint8_t, kEncodedBytes<1>>);
template Poly ByteDecode<4>(std::span<const std::uint8_t, kEncodedBytes<4>>);
template Poly ByteDecode<10>(std::span<const std::uint8_t, kEncodedBytes<10>>);
template Poly ByteDecode<12>(std::span<const std::uint8_t, kEncodedBytes<12>>);

}  // namespace ovx::mlkem
