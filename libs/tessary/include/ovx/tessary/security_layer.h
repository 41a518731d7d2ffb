// One security layer: its level and, below the top level, a rotational duality.
//
// A copy of a layer shares the duality's field cells with the original.
#pragma once

#include <optional>
#include <utility>

#include "ovx/tessary/rotational_duality.h"
#include "ovx/tessary/security_level.h"

namespace ovx::tessary {

struct SecurityLayer {
  // No duality for Level9 (a and b are then unused); otherwise RotationalDuality(a, b).
  SecurityLayer(SecurityLevel level, double a, double b);

  // A layer with exactly the given duality, present or not; lets a test build any layer.
  SecurityLayer(SecurityLevel level, std::optional<RotationalDuality> duality)
      : level(level), duality(std::move(duality)) {}

  SecurityLevel level;
  std::optional<RotationalDuality> duality;
};

}  // namespace ovx::tessary
