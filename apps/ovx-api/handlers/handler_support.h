// Small pieces the handlers share.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "auth/auth_info.h"
#include "http/request_context.h"

namespace ovx::api {

inline constexpr std::string_view kHandlersTarget = "ovx_api::handlers";

// The AuthInfo the API-key guard attached. A protected handler reached without one (a routing
// mistake) must not run: callers answer missing_auth_info() instead.
inline const AuthInfo* auth_info(const http::RequestContext& ctx) {
  return ctx.auth ? &*ctx.auth : nullptr;
}
http::Response missing_auth_info();

// RFC 3339 in UTC with the offset written "+00:00" and 0, 3, 6 or 9 fraction digits: the
// fewest that show the sub-second part exactly.
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

}  // namespace ovx::api
