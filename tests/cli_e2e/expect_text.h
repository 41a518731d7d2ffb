// Building whole-output regular expressions from literal text and a few value patterns.
#pragma once

#include <regex>
#include <string>
#include <string_view>

namespace ovx::test {

// `text` with every regular-expression metacharacter escaped.
inline std::string lit(std::string_view text) {
  static const std::string kSpecial = R"(\^$.|?*+()[]{}/-)";
  std::string out;
  for (char c : text) {
    if (kSpecial.find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

inline constexpr const char* kHex32 = "([0-9a-f]{32})";
inline constexpr const char* kUuid =
    "([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})";
// An address of the scrambler's pool: 10.x.y.z or ::r.
inline constexpr const char* kPoolAddress =
    "(10\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}|::[0-9a-f]{1,4})";

}  // namespace ovx::test
