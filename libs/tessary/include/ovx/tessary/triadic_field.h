// The synthesis node's present field. It has no signature and never takes part in alignment.
#pragma once

#include <string>

#include "ovx/tessary/field_polarity.h"
#include "ovx/tessary/utc_time.h"

namespace ovx::tessary {

struct TriadicField {
  std::string name;
  double value = 0.0;
  UtcTime updated_at{};
  FieldPolarity polarity = FieldPolarity::Neutral;
};

}  // namespace ovx::tessary
