#include "ovx/tessary/rotational_duality.h"

namespace ovx::tessary {

RotationalDuality::RotationalDuality(double a, double b)
    : field_a(RotationalField::with_common_signature("field_a", a, FieldPolarity::Positive)),
      field_b(RotationalField::with_common_signature("field_b", b, FieldPolarity::Negative)) {}

OVXResult<bool> RotationalDuality::check_alignment() const {
  // A duality bound twice to one cell would otherwise take that cell's read lock twice on one
  // thread, which std::shared_mutex does not allow.
  if (field_a.shares_with(field_b)) {
    auto a = field_a.read();
    return a->is_aligned(*a);
  }
  auto a = field_a.read();
  auto b = field_b.read();
  return a->is_aligned(*b);
}

}  // namespace ovx::tessary
