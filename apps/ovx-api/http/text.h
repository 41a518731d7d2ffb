// Small text helpers of the HTTP layer (ASCII-only, allocation-free).
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

namespace ovx::api::http {

std::string_view trim_ascii(std::string_view text);

bool iequals_ascii(std::string_view a, std::string_view b);

// True when every byte is printable ASCII (0x20-0x7E) or TAB: the header values that the
// guards accept.
bool is_visible_ascii(std::string_view text);

// Offset of the first byte that is not part of well-formed UTF-8, or npos.
std::size_t first_invalid_utf8(const char* text, std::size_t size);

// 1-based line and column of the character just before `offset` (the last one read).
std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t offset);

}  // namespace ovx::api::http
