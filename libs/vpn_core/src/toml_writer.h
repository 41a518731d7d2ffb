// A small TOML writer for flat documents: top-level keys, then tables of plain keys. Arrays of
// two or more elements are spread one element per line (4-space indent, trailing comma); shorter
// arrays stay on one line. Strings are basic strings, escaped where TOML requires it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ovx/error.h"

namespace ovx::toml_writer {

// `text` as a TOML basic string with its quotes, or an error when it is not valid UTF-8.
Result<std::string> quote(std::string_view text);

class Document {
 public:
  // Keys are written bare: callers pass plain lowercase identifiers.
  void string(std::string_view key, std::string_view value);
  void strings(std::string_view key, const std::vector<std::string>& values);
  void integer(std::string_view key, std::int64_t value);
  void bytes(std::string_view key, std::span<const std::uint8_t> values);

  // Starts a table; every key written afterwards belongs to it.
  void table(std::string_view name);

  // The text, or the first error met while writing.
  Result<std::string> finish() &&;

 private:
  void array(std::string_view key, const std::vector<std::string>& elements);
  void key_line(std::string_view key, std::string_view value);

  std::string text_;
  std::vector<Error> errors_;
};

}  // namespace ovx::toml_writer
