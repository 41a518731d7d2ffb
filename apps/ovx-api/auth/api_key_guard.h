// The protected group's guard: a valid API key within its tier's daily quota.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

#include "db/api_tier.h"
#include "http/request_context.h"
#include "http/response.h"

namespace ovx::api {

// The key a request presents: `x-api-key` when its value is visible ASCII (even empty),
// otherwise the rest of an `authorization` value that begins with "Bearer ". Only the first
// occurrence of each header counts.
std::optional<std::string_view> extract_api_key(const http::Request& request);

// Checks the key's form, looks it up, counts the request and decides on the quota. On success
// attaches the AuthInfo to `ctx` and returns nothing; otherwise returns the refusal.
boost::asio::awaitable<std::optional<http::Response>> require_api_key(http::RequestContext& ctx);

}  // namespace ovx::api
