// The vector blocks behind encode_into() and decode_into(). Each bulk loop takes whole blocks
// and leaves the rest, and the first block holding a non-symbol, to the code after it, so the
// paths differ in speed only: output and error texts are the same.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovx::base64::detail {

// Whether the AVX2 blocks run: on processors with AVX2, unless switched off.
bool avx2_enabled();

// For tests and benchmarks that compare the paths in one process. Returns false, and changes
// nothing, when asked for AVX2 on a processor without it. Not while other threads use Base64.
bool set_avx2_enabled(bool on);

// 24 bytes into 32 symbols per step, while 4 more bytes after the step remain readable;
// returns the bytes consumed (a multiple of 24). Requires avx2_enabled().
std::size_t encode_blocks_avx2(const std::uint8_t* in, std::size_t n, char* out);

// 32 symbols into 24 bytes per step, stopping before the first block that holds anything but
// symbols; returns the symbols consumed (a multiple of 32). Every store stays inside the first
// n / 4 * 3 bytes of out. Requires avx2_enabled().
std::size_t decode_blocks_avx2(const char* in, std::size_t n, std::uint8_t* out);

}  // namespace ovx::base64::detail
