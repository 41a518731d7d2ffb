// The part of TOML that config.toml may use, checked in full before the TOML library sees the
// text: the library has undefined paths (assertions, "unreachable" points) for malformed input,
// so it is only ever given simple documents that are well-formed as far as syntax goes (a key
// defined twice is left to it).
//
// The subset, line by line (lines end in LF or CRLF; a UTF-8 byte order mark may open the text):
//   - blank lines and comments: "#" up to the line end, no control character but tab;
//   - table headers "[key]";
//   - key/value pairs "key = value".
// Blanks (space, tab) may surround every token, and a comment may end any line. A key is bare
// (A-Za-z0-9_-) or a one-line string, and may be dotted ("a.b", "a . 'b c'"). A value is
//   - a one-line basic string "...", whose escapes are \b \t \n \f \r \" \\ \uXXXX and
//     \UXXXXXXXX, the last two naming a Unicode scalar value;
//   - a one-line literal string '...';
//   - a decimal integer within 64 bits: optional sign, no leading zero, a "_" only between two
//     digits;
//   - true or false;
//   - an array of values, which may spread over lines with comments and end in a comma,
//     nested at most kMaxTomlArrayDepth deep.
// Raw control characters other than tab appear nowhere, not even in strings; non-ASCII text
// only in strings and comments. Whatever else TOML has (floating-point numbers, dates and
// times, inline tables, arrays of tables, multi-line strings, hexadecimal, octal and binary
// integers) is refused with a reason that names it.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace ovx::api {

inline constexpr std::size_t kMaxTomlArrayDepth = 8;

struct TomlGuardFault {
  std::size_t offset;        // of the first byte outside the subset
  std::string_view reason;   // e.g. "floating-point numbers are not supported"
};

// The first place where `text` leaves the subset, or nothing. `text` must be valid UTF-8
// (checked before); its non-ASCII sequences are not decoded.
std::optional<TomlGuardFault> find_toml_guard_fault(std::string_view text);

}  // namespace ovx::api
