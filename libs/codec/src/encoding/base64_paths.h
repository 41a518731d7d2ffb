// The vector blocks behind encode_into() and decode_into(). Each bulk loop takes whole blocks
// and leaves the rest, and the first block holding a non-symbol, to the narrower code after it,
// so the paths differ in speed only: output and error texts are the same.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovx::base64::detail {

// The widest blocks that run, narrower ones finishing what they leave. Chosen once, from what
// the processor offers: AVX-512 VBMI, else AVX2, else the baseline's SSSE3 (or plain code).
enum class Blocks { baseline, avx2, avx512vbmi };

Blocks blocks();

// For tests and benchmarks that compare the paths in one process. Returns false, and changes
// nothing, when asked for blocks this processor cannot run. Not while other threads use Base64.
bool use_blocks(Blocks widest);

// 24 bytes into 32 symbols per step, while 4 more bytes after the step remain readable;
// returns the bytes consumed (a multiple of 24). Requires AVX2.
std::size_t encode_blocks_avx2(const std::uint8_t* in, std::size_t n, char* out);

// 32 symbols into 24 bytes per step, stopping before the first block that holds anything but
// symbols; returns the symbols consumed (a multiple of 32). Every store stays inside the first
// n / 4 * 3 bytes of out. Requires AVX2.
std::size_t decode_blocks_avx2(const char* in, std::size_t n, std::uint8_t* out);

// The same with 48 bytes and 64 symbols per step; loads and stores are masked to the step's
// bytes, so nothing past the consumed input is read and nothing past 3 bytes per 4 consumed
// symbols is written. Require AVX-512 VBMI.
std::size_t encode_blocks_avx512vbmi(const std::uint8_t* in, std::size_t n, char* out);
std::size_t decode_blocks_avx512vbmi(const char* in, std::size_t n, std::uint8_t* out);

}  // namespace ovx::base64::detail
