// UTF-8 well-formedness, for configuration text and environment values.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace ovx::api {

// The offset of the first byte that breaks UTF-8 (overlong forms, surrogates and code points
// above U+10FFFF included), or nullopt when `text` is well-formed.
std::optional<std::size_t> find_invalid_utf8(std::string_view text);

inline bool is_valid_utf8(std::string_view text) { return !find_invalid_utf8(text); }

}  // namespace ovx::api
