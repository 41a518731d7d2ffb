// The polarity every field of the security model carries.
#pragma once

#include <cstdint>

namespace ovx::tessary {

enum class FieldPolarity : std::uint8_t {
  Positive = 0,
  Negative = 1,
  Neutral = 2,
};

}  // namespace ovx::tessary
