// The configuration of one security system.
#pragma once

#include <cstddef>
#include <string>

namespace ovx::tessary {

struct OVXConfig {
  std::string name = "OrvaneSecurityTessary";  // copied into every audit report
  std::size_t layer_count = 9;  // nominal: builds layer_count - 1 dualities; the stack keeps nine
  bool triadic_closure = true;  // reported by the audit

  // The configuration the server uses: the values above.
  static OVXConfig defaults() { return OVXConfig{}; }
};

}  // namespace ovx::tessary
