// A rotational duality: two rotational fields that must stay aligned.
#pragma once

#include <utility>

#include "ovx/tessary/field_cell.h"
#include "ovx/tessary/result.h"
#include "ovx/tessary/rotational_field.h"

namespace ovx::tessary {

using RotationalFieldCell = FieldCell<RotationalField>;

struct RotationalDuality {
  // field_a "field_a" with value `a`, Positive; field_b "field_b" with value `b`, Negative;
  // both with the common signature, each in a cell of its own.
  RotationalDuality(double a, double b);

  // Binds two existing cells; lets a test build a duality that is not aligned.
  RotationalDuality(RotationalFieldCell a, RotationalFieldCell b)
      : field_a(std::move(a)), field_b(std::move(b)) {}

  // Whether field_a is aligned with field_b. Read-locks field_a, then field_b. Never fails.
  OVXResult<bool> check_alignment() const;

  RotationalFieldCell field_a;
  RotationalFieldCell field_b;
};

}  // namespace ovx::tessary
