#include "http/rate_limit_headers.h"

#include <algorithm>
#include <string>

namespace ovx::api::http {

namespace {
constexpr std::string_view kExposed =
    "x-ratelimit-limit, x-ratelimit-remaining, x-ratelimit-reset, retry-after, x-request-id";
}

std::int64_t next_utc_midnight(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto today = floor<days>(now);
  return duration_cast<seconds>((today + days(1)).time_since_epoch()).count();
}

void add_rate_limit_headers(Response& response, const QuotaUse& quota,
                            std::chrono::system_clock::time_point now) {
  if (quota.limit == 0) return;
  const std::int64_t reset = next_utc_midnight(now);
  const std::int64_t remaining = std::max<std::int64_t>(0, std::int64_t{quota.limit} - quota.used);
  response.owned_headers.emplace_back("x-ratelimit-limit", std::to_string(quota.limit));
  response.owned_headers.emplace_back("x-ratelimit-remaining", std::to_string(remaining));
  response.owned_headers.emplace_back("x-ratelimit-reset", std::to_string(reset));
  if (response.status == 429) {
    const std::int64_t now_seconds =
        std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    response.owned_headers.emplace_back("retry-after",
                                        std::to_string(std::max<std::int64_t>(1, reset - now_seconds)));
  }
  response.headers.emplace_back("access-control-expose-headers", kExposed);
}

}  // namespace ovx::api::http
