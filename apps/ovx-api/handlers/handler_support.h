// Small pieces the handlers share.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "cipher/layered_aes.h"
#include "http/request_context.h"
#include "http/response.h"

namespace ovx::api {

inline constexpr std::string_view kHandlersTarget = "ovx_api::handlers";

// The answer to a failed cipher operation: the one place where its kinds become statuses.
http::Response error_response(const CipherError& error);

// RFC 3339 in UTC with the offset written "+00:00" and 0, 3, 6 or 9 fraction digits: the
// fewest that show the sub-second part exactly.
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

}  // namespace ovx::api
