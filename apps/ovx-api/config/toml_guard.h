// Text the TOML library must not see. The library's lexer reaches an "unreachable" point for
// some non-ASCII characters outside strings and comments, and asserts that a table header's
// name starts right after its brackets (a line end, a NUL or a "=" there breaks it). TOML 1.0
// allows none of these (bare keys and all syntax are ASCII; raw control characters other than
// tab and line ends appear nowhere, not even in strings or comments), so refusing them first
// changes no valid document and keeps parsing defined for every input.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace ovx::api {

struct TomlGuardFault {
  std::size_t offset;        // of the offending byte
  std::string_view reason;   // e.g. "non-ASCII character outside a string or comment"
};

// The first such fault of `text` (UTF-8), or nothing.
std::optional<TomlGuardFault> find_toml_guard_fault(std::string_view text);

}  // namespace ovx::api
