// The query part of a request target.
#pragma once

#include <optional>
#include <string_view>

namespace ovx::api::http {

// The raw (still percent-encoded) value of the first `name=value` pair of the target's query;
// an empty value for a bare `name`; nothing when the name does not occur.
std::optional<std::string_view> query_value(std::string_view target, std::string_view name);

}  // namespace ovx::api::http
