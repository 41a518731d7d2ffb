// Sampling of polynomials (FIPS 203, section 4.2.2).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/mlkem/params.h"

namespace ovx::mlkem {

// Four SHAKE128 blocks: enough for all but about one seed in 2^40 or so.
inline constexpr std::size_t kSampleNTTFirstSqueeze = 4 * 168;

// Algorithm 7: a uniform element of T_q from the 34-byte seed rho || j || i, by rejection
// sampling on the XOF stream. Runs on public data only. first_squeeze is how many stream
// bytes are derived at first; the stream is re-derived twice as long whenever it runs out.
Poly SampleNTT(std::span<const std::uint8_t, 34> B,
               std::size_t first_squeeze = kSampleNTTFirstSqueeze);

// Algorithm 8: a polynomial with centred-binomial coefficients from 64 * eta PRF bytes.
// Constant time: B is secret.
template <int eta>
Poly SamplePolyCBD(std::span<const std::uint8_t, 64 * eta> B);

}  // namespace ovx::mlkem
