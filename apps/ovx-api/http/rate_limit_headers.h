// The daily quota as a client sees it: the rate-limit headers on every answer to a request
// that the API-key guard counted, so clients learn their budget before the first 429.
#pragma once

#include <chrono>
#include <cstdint>

#include "http/response.h"

namespace ovx::api::http {

// One counted request: its position in the day's count (including it) and the daily limit
// (0: no limit).
struct QuotaUse {
  std::uint32_t limit = 0;
  std::int64_t used = 0;
};

// Unix seconds of the first UTC midnight after `now`: when the day's count starts again.
std::int64_t next_utc_midnight(std::chrono::system_clock::time_point now);

// Adds x-ratelimit-limit, x-ratelimit-remaining (never negative), x-ratelimit-reset, on a 429
// also retry-after (whole seconds until the reset, at least 1), and the
// access-control-expose-headers that lets browser clients read them. Adds nothing for a key
// without a limit.
void add_rate_limit_headers(Response& response, const QuotaUse& quota,
                            std::chrono::system_clock::time_point now);

}  // namespace ovx::api::http
