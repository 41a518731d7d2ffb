// The symbol tables shared by the Base64 encoder and decoder.
#pragma once

#include <array>
#include <cstdint>

namespace ovx::base64::detail {

inline constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

inline constexpr std::uint8_t kNotASymbol = 0xFF;

// Byte -> 6-bit value, or kNotASymbol. '=' is not a symbol: padding is handled by position.
inline constexpr std::array<std::uint8_t, 256> kSymbolValue = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(kNotASymbol);
  for (std::uint8_t v = 0; v < 64; ++v) table[static_cast<unsigned char>(kAlphabet[v])] = v;
  return table;
}();

}  // namespace ovx::base64::detail
