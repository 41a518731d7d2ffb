// Hexadecimal: written in lowercase, read in either case.
//
// Decoding into caller memory lets keys go straight into a SecretArray or SecretBytes, so no
// unwiped copy of key material is left behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ovx/error.h"
#include "ovx/secret.h"

namespace ovx::hex {

// Writes exactly 2 * in.size() lowercase digits to out (no terminating NUL).
void encode_into(std::span<const std::uint8_t> in, char* out);

std::string encode(std::span<const std::uint8_t> in);

// Decodes in into out, which must have room for in.size() / 2 bytes, and returns the number of
// bytes written. Fails with "Odd number of digits" or "Invalid character 'c' at position i"
// (the first bad byte, shown as a Latin-1 character). On error out is unspecified.
Result<std::size_t> decode_into(std::string_view in, std::uint8_t* out);

// Like decode_into, for a destination of fixed size: in must hold exactly 2 * out.size()
// digits, otherwise "Invalid string length" (checked after the odd-length check).
Result<void> decode_exact(std::string_view in, std::span<std::uint8_t> out);

Result<Bytes> decode(std::string_view in);

// For key material: the decoded bytes live in a buffer wiped on release.
Result<SecretBytes> decode_secret(std::string_view in);

}  // namespace ovx::hex
