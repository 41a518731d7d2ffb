// The summary one security audit produces.
#pragma once

#include <cstddef>
#include <string>

#include "ovx/tessary/utc_time.h"

namespace ovx::tessary {

struct SecurityAuditReport {
  std::string system_name;           // config.name
  UtcTime timestamp;                 // when the report was made
  bool validation_passed = false;    // the answer of validate_system
  std::size_t security_layers = 0;   // config.layer_count
  std::size_t rotational_dualities = 0;
  bool triadic_closure = false;      // config.triadic_closure
};

}  // namespace ovx::tessary
