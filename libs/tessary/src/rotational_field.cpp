/*
 * Creates fields that align with one another because they share one signature.
 */
#include "ovx/tessary/rotational_field.h"

#include <utility>

namespace ovx::tessary {

RotationalField RotationalField::with_common_signature(std::string name, double value,
                                                       FieldPolarity polarity) {
  // The initialisers must follow the declaration order of the struct's members.
  return RotationalField{std::move(name), std::string(kCommonFieldSignature), value, utc_now(),
                         polarity};
}

}  // namespace ovx::tessary
