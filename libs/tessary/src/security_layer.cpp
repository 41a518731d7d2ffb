#include "ovx/tessary/security_layer.h"

namespace ovx::tessary {

SecurityLayer::SecurityLayer(SecurityLevel level, double a, double b) : level(level) {
  // For Level9 the optional stays empty, as its default initialisation left it.
  if (level != SecurityLevel::Level9) duality.emplace(a, b);
}

}  // namespace ovx::tessary
