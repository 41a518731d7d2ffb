// Request ids: the name of one request in the log and in the answer's x-request-id header, so
// that a failing call can be found in the log. A client may bring its own (a proxy's or its
// tracing system's); otherwise one is generated.
#pragma once

#include <array>
#include <string_view>

#include "http/request_context.h"

namespace ovx::api::http {

inline constexpr std::size_t kMaxRequestIdLength = 128;
inline constexpr std::size_t kGeneratedRequestIdLength = 32;

using RequestIdStorage = std::array<char, kGeneratedRequestIdLength>;

// Whether a client's value can name the request as it is: 1 to 128 visible ASCII characters
// (0x21-0x7E), so that it can neither break a log line nor an answer header.
bool acceptable_request_id(std::string_view value);

// 128 random bits as 32 lowercase hex digits, written to `out`.
std::string_view generate_request_id(RequestIdStorage& out);

// The request's first x-request-id when acceptable, otherwise a generated id in `storage`.
// The result views the request or `storage`.
std::string_view request_id_for(const Request& request, RequestIdStorage& storage);

}  // namespace ovx::api::http
