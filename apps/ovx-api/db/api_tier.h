// The subscription tier of an API key. Stored as its integer code, shown as its text form.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "ovx/error.h"

namespace ovx::api {

class ApiTier {
 public:
  enum Kind : std::int32_t { Free = 0, Pro = 1, Enterprise = 2 };

  constexpr ApiTier(Kind kind = Free) : kind_(kind) {}  // NOLINT: ApiTier::Pro reads as a tier

  // "free", "pro" or "enterprise" in any letter case; otherwise "Unknown tier: {input}".
  static ovx::Result<ApiTier> from_str(std::string_view text);

  // The tier of a stored code; otherwise "invalid value {code} for enum ApiTier".
  static ovx::Result<ApiTier> from_code(std::int64_t code);

  constexpr Kind kind() const { return kind_; }
  constexpr std::int32_t code() const { return kind_; }

  // "free", "pro" or "enterprise".
  std::string_view as_str() const;

  friend constexpr bool operator==(ApiTier a, ApiTier b) { return a.kind_ == b.kind_; }

 private:
  Kind kind_;
};

// Every tier, in code order.
inline constexpr std::array<ApiTier, 3> kAllTiers = {ApiTier::Free, ApiTier::Pro, ApiTier::Enterprise};

}  // namespace ovx::api
