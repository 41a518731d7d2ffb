// Base64 with the standard alphabet (A-Z, a-z, 0-9, '+', '/') and '=' padding.
//
// Decoding is strict: padding must be present and canonical and the unused low bits of the last
// symbol must be zero, so every byte string has exactly one accepted encoding. The error texts
// name the first offending byte and its offset, because they are shown to API clients.
//
// Both directions can work on caller-provided memory, so a request handler can decode straight
// into the buffer it will encrypt in place and encode straight into its response.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ovx/error.h"
#include "ovx/secret.h"

namespace ovx::base64 {

// Number of characters encode_into() writes for n input bytes.
constexpr std::size_t encoded_length(std::size_t n) { return (n + 2) / 3 * 4; }

// Writes exactly encoded_length(in.size()) characters to out (no terminating NUL).
void encode_into(std::span<const std::uint8_t> in, char* out);

std::string encode(std::span<const std::uint8_t> in);

// Upper bound on the bytes decode_into() writes for n input characters (padding not deducted).
constexpr std::size_t decoded_length(std::size_t n) { return n / 4 * 3 + n % 4 * 3 / 4; }

// Decodes in into out, which must have room for decoded_length(in.size()) bytes, and returns
// the number of bytes decoded. On error the contents of out are unspecified.
Result<std::size_t> decode_into(std::string_view in, std::uint8_t* out);

Result<Bytes> decode(std::string_view in);

}  // namespace ovx::base64
