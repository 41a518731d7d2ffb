// The optional `.env` file: NAME=VALUE lines loaded into the process environment at startup.
//
// Format, one entry per line: blank lines and lines starting with `#` are skipped; an entry
// may start with `export `; the value is either single-quoted (taken literally), double-quoted
// (with the escapes \n, \", \\) or bare (trimmed, and cut at a ` #` comment). A quoted value
// may be followed by a comment. Variable names are letters, digits and `_`, not starting with
// a digit.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ovx::api {

struct EnvEntry {
  std::string name;
  std::string value;
  bool operator==(const EnvEntry&) const = default;
};
struct EnvSkip {  // a blank or comment line
  bool operator==(const EnvSkip&) const = default;
};
struct EnvMalformed {
  bool operator==(const EnvMalformed&) const = default;
};
using EnvLine = std::variant<EnvEntry, EnvSkip, EnvMalformed>;

// Parses one line (without its line break; a trailing carriage return is ignored).
EnvLine parse_env_line(std::string_view line);

// The first regular file named `.env` in `start` or one of its parents, nearest first.
std::optional<std::filesystem::path> find_env_file(const std::filesystem::path& start);

// Sets each entry of `text` that the environment does not hold yet, in order, and stops at
// the first malformed line; entries set before it stay set.
void load_env_text(std::string_view text);

// Finds the `.env` file from the working directory upwards and loads it. Every failure is
// silent: a missing, unreadable or malformed file only means fewer variables are set.
void load_env_file();

}  // namespace ovx::api
