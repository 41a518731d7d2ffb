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

// What each tier may do: the one table behind the quotas the API-key guard applies, the
// configuration defaults, the keyring's limit and the published documentation.
struct TierLimits {
  ApiTier tier;
  std::uint32_t daily;       // requests per UTC day; 0 means no limit
  std::uint32_t rpm;         // requests per minute, published and configurable but not enforced
  std::uint32_t named_keys;  // keys one API key may hold in the keyring; 0 means no limit
};

inline constexpr std::array<TierLimits, 3> kTierLimits = {{
    {ApiTier::Free, 100, 10, 5},
    {ApiTier::Pro, 10000, 100, 500},
    {ApiTier::Enterprise, 0, 1000, 0},
}};

constexpr const TierLimits& tier_limits(ApiTier tier) {
  for (const TierLimits& limits : kTierLimits) {
    if (limits.tier == tier) return limits;
  }
  return kTierLimits[0];
}

// Requests a key of this tier may make per UTC day; 0 means no limit.
constexpr std::uint32_t daily_quota(ApiTier tier) { return tier_limits(tier).daily; }

// Named keys a key of this tier may hold in the keyring; 0 means no limit.
constexpr std::uint32_t named_key_limit(ApiTier tier) { return tier_limits(tier).named_keys; }

}  // namespace ovx::api
