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

// The number of bytes decode_into() returns for `in` when it accepts it, from the length and
// the padding alone (whether it accepts `in` is not checked).
constexpr std::size_t decoded_size(std::string_view in) {
  const std::size_t padding = in.size() % 4 != 0 || in.empty() ? 0 : in.ends_with("==") ? 2 : in.ends_with('=') ? 1 : 0;
  return decoded_length(in.size()) - padding;
}

// Decodes in into out, which must have room for decoded_length(in.size()) bytes, and returns
// the number of bytes decoded. On error the contents of out are unspecified, and writes stay
// within that room. A text cut into pieces whose lengths are multiples of 4 decodes piece by
// piece to the same bytes, each piece but the last giving 3 bytes per 4 symbols (a piece that
// gives fewer held padding, which only the last may).
Result<std::size_t> decode_into(std::string_view in, std::uint8_t* out);

Result<Bytes> decode(std::string_view in);

}  // namespace ovx::base64
