#include "db/api_tier.h"

#include <string>

namespace ovx::api {
namespace {

// ASCII folding matches exactly what full Unicode lower-casing would match here: the only
// non-ASCII characters that lower-case to ASCII letters are the Kelvin sign (to k) and the
// dotted capital I (to i followed by a combining dot), and no tier name contains a k, while
// the combining dot can never match.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace

ovx::Result<ApiTier> ApiTier::from_str(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (lower == "free") return ApiTier(Free);
  if (lower == "pro") return ApiTier(Pro);
  if (lower == "enterprise") return ApiTier(Enterprise);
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
