// The hash functions of FIPS 203, section 4.1, on OpenSSL's SHA-3 family. Inputs are given
// as parts so concatenations such as m || H(ek) need no staging buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "crypto/mlkem/params.h"

namespace ovx::mlkem {

using Bytes32 = std::span<const std::uint8_t, 32>;
using ByteParts = std::initializer_list<std::span<const std::uint8_t>>;

// H(s) = SHA3-256(s).
void H(ByteParts s, std::span<std::uint8_t, 32> out);

// G(c) = SHA3-512(c), split by the caller into its two 32-byte halves.
void G(ByteParts c, std::span<std::uint8_t, 64> out);

// J(s) = SHAKE256(s, 32 bytes).
void J(ByteParts s, std::span<std::uint8_t, 32> out);

// PRF_eta(s, b) = SHAKE256(s || b, 64 * eta bytes).
template <int eta>
void PRF(Bytes32 s, std::uint8_t b, std::span<std::uint8_t, 64 * eta> out);

// The first out.size() bytes of SHAKE128(input). OpenSSL 3.0 cannot squeeze a stream in
// steps, so callers that need more later ask again for a longer prefix.
void XOF(std::span<const std::uint8_t> input, std::span<std::uint8_t> out);

}  // namespace ovx::mlkem
