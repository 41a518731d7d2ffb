// The tier table: what each tier may do. The API-key guard applies it; the configuration
// defaults and the published documentation read it.
#pragma once

#include <array>
#include <cstdint>

#include "db/api_tier.h"

namespace ovx::api {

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
