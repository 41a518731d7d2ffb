// Uniform integers from the OS-seeded generator, drawn in blocks so that large pools do not
// pay one generator call per octet.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "ovx/error.h"

namespace ovx::tunnel {

class UniformDraw {
 public:
  // A value from [lo, hi] (inclusive, lo <= hi), free of modulo bias: bytes that would favour
  // the low end of the range are rejected and drawn again.
  Result<std::uint8_t> in_range(std::uint8_t lo, std::uint8_t hi);

  // Any 16-bit value, each equally likely.
  Result<std::uint16_t> any_u16();

 private:
  Result<std::uint8_t> next_byte();

  std::array<std::uint8_t, 256> block_{};
  std::size_t used_ = block_.size();
};

}  // namespace ovx::tunnel
