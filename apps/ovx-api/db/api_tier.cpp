#include "db/api_tier.h"

#include <string>

#include "ovx/ascii.h"

namespace ovx::api {

// ASCII folding matches exactly what full Unicode lower-casing would match here: the only
// non-ASCII characters that lower-case to ASCII letters are the Kelvin sign (to k) and the
// dotted capital I (to i followed by a combining dot), and no tier name contains a k, while
// the combining dot can never match.
ovx::Result<ApiTier> ApiTier::from_str(std::string_view text) {
  for (ApiTier tier : kAllTiers) {
    if (ovx::iequals_ascii(text, tier.as_str())) return tier;
  }
  return ovx::Error("Unknown tier: " + std::string(text));
}

ovx::Result<ApiTier> ApiTier::from_code(std::int64_t code) {
  switch (code) {
    case Free:
      return ApiTier(Free);
    case Pro:
      return ApiTier(Pro);
    case Enterprise:
      return ApiTier(Enterprise);
    default:
      return ovx::Error("invalid value " + std::to_string(code) + " for enum ApiTier");
  }
}

std::string_view ApiTier::as_str() const {
  switch (kind_) {
    case Pro:
      return "pro";
    case Enterprise:
      return "enterprise";
    case Free:
      break;
  }
  return "free";
}

}  // namespace ovx::api
