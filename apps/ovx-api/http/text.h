// Header-value checks of the HTTP layer (ASCII-only, allocation-free).
#pragma once

#include <string_view>

namespace ovx::api::http {

// True when every byte is printable ASCII (0x20-0x7E) or TAB: the header values that the
// guards accept.
bool is_visible_ascii(std::string_view text);

}  // namespace ovx::api::http
