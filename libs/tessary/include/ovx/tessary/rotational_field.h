// A rotational field: the unit whose signature decides alignment.
#pragma once

#include <string>
#include <string_view>

#include "ovx/tessary/field_polarity.h"
#include "ovx/tessary/utc_time.h"

namespace ovx::tessary {

// Every rotational field the system creates carries these 14 ASCII bytes, so every check
// over a system built by OrvaneSecurityTessary::create passes.
inline constexpr std::string_view kCommonFieldSignature = "OVX-TESSARY-9L";
static_assert(kCommonFieldSignature.size() == 14);

struct RotationalField {
  std::string name;
  std::string signature;  // raw bytes; only is_aligned looks at them
  double value = 0.0;
  UtcTime updated_at{};
  FieldPolarity polarity = FieldPolarity::Neutral;

  // A field named `name` with the common signature, stamped with the current time.
  static RotationalField with_common_signature(std::string name, double value,
                                               FieldPolarity polarity);

  // True exactly when both signatures have the same length and bytes; nothing else counts.
  bool is_aligned(const RotationalField& other) const { return signature == other.signature; }
};

}  // namespace ovx::tessary
