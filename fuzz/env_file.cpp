// The .env reader, line by line as load_env_text splits a file (without setting variables,
// which would make every input change the next one's environment). A line that parses must
// name a valid variable, and its value, written back single-quoted, must parse to the same
// entry again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "config/env_file.h"
#include "fuzz_check.h"

namespace {

bool valid_name(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

void check_line(std::string_view line) {
  const ovx::api::EnvLine parsed = ovx::api::parse_env_line(line);
  const auto* entry = std::get_if<ovx::api::EnvEntry>(&parsed);
  if (entry == nullptr) return;
  FUZZ_CHECK(valid_name(entry->name));
  FUZZ_CHECK(entry->value.find('\0') == std::string::npos);
  if (entry->value.find('\'') != std::string::npos) return;  // no way to single-quote it
  const std::string again = "export " + entry->name + "='" + entry->value + "' # again";
  const ovx::api::EnvLine reparsed = ovx::api::parse_env_line(again);
  FUZZ_CHECK(reparsed == parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  while (!text.empty()) {
    const auto end = text.find('\n');
    check_line(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return 0;
}
