// The names of keyring keys: what a caller may choose, checked before anything is looked up.
#pragma once

#include <cstddef>
#include <string_view>

namespace ovx::api::keyring {

inline constexpr std::size_t kMaxKeyNameLength = 64;

// [a-z0-9][a-z0-9_.-]{0,63}: safe in a path segment, a log field and the one-byte length of
// the additional data, with nothing to escape or fold.
bool is_valid_key_name(std::string_view name);

}  // namespace ovx::api::keyring
