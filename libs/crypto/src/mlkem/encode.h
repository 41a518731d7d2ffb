// ByteEncode_d and ByteDecode_d (FIPS 203, Algorithms 5 and 6): polynomials packed d bits
// per coefficient, least significant bit first. Bits are moved through an accumulator
// instead of materialising BytesToBits / BitsToBytes (Algorithms 3 and 4); the bit order is
// the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "mlkem/params.h"

namespace ovx::mlkem {

template <int d>
inline constexpr std::size_t kEncodedBytes = 32 * d;

// Writes the low d bits of every coefficient of F (for d = 12, F must be reduced mod q).
template <int d>
void ByteEncode(const Poly& F, std::span<std::uint8_t, kEncodedBytes<d>> B);

// Coefficients [16 first, 16 last) of ByteEncode_12(F), i.e. bytes [24 first, 24 last) of B;
// no other byte of B is written. For a polynomial encoded piece by piece as it is computed.
void ByteEncode12Part(const Poly& F, int first, int last,
                      std::span<std::uint8_t, kEncodedBytes<12>> B);

// For d < 12 each coefficient is the d-bit value as stored; for d = 12 it is reduced mod q,
// so an input holding a value >= q does not survive ByteEncode_12(ByteDecode_12(.)).
template <int d>
Poly ByteDecode(std::span<const std::uint8_t, kEncodedBytes<d>> B);

}  // namespace ovx::mlkem
