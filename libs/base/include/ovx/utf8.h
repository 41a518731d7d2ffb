// UTF-8 well-formedness and positions in text, for configuration files, environment values,
// request bodies and the device file.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace ovx {

// The length (1-4) of the well-formed UTF-8 sequence that starts at text[i], or 0 when it is
// malformed: truncated, overlong, a surrogate or above U+10FFFF. Requires i < text.size().
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// The offset of the first byte that breaks UTF-8, or nullopt when `text` is well-formed.
// Runs of ASCII are skipped 32 bytes at a time: request bodies are mostly Base64.
std::optional<std::size_t> find_invalid_utf8(std::string_view text);

inline bool is_valid_utf8(std::string_view text) { return !find_invalid_utf8(text); }

struct LineColumn {
  std::size_t line;    // from 1
  std::size_t column;  // from 1, counted in bytes
};

// The line and column of the byte at `offset` (offset == text.size() is the end of the text).
LineColumn line_and_column(std::string_view text, std::size_t offset);

}  // namespace ovx
