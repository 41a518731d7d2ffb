// The nine security levels. Level1 is the root identity level; Level9, the top, has no duality.
#pragma once

#include <array>
#include <cstdint>

namespace ovx::tessary {

enum class SecurityLevel : std::uint8_t {
  Level1 = 0,
  Level2 = 1,
  Level3 = 2,
  Level4 = 3,
  Level5 = 4,
  Level6 = 5,
  Level7 = 6,
  Level8 = 7,
  Level9 = 8,
};

inline constexpr std::array<SecurityLevel, 9> kAllSecurityLevels = {
    SecurityLevel::Level1, SecurityLevel::Level2, SecurityLevel::Level3,
    SecurityLevel::Level4, SecurityLevel::Level5, SecurityLevel::Level6,
    SecurityLevel::Level7, SecurityLevel::Level8, SecurityLevel::Level9,
};

}  // namespace ovx::tessary
