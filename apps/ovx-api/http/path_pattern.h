// Route paths with parameters: "/admin/keys/{id}" matches "/admin/keys/7" with id = "7".
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace ovx::api::http {

// The parameter values of one matched path, by name. Views into the route pattern (names) and
// the request's path (values).
class PathParams {
 public:
  static constexpr std::size_t kMax = 4;

  std::optional<std::string_view> get(std::string_view name) const;

  // False when there is no room left (a pattern with more than kMax parameters never matches).
  bool add(std::string_view name, std::string_view value);
  void clear() { size_ = 0; }

 private:
  std::array<std::pair<std::string_view, std::string_view>, kMax> items_{};
  std::size_t size_ = 0;
};

// Whether `pattern` holds a "{name}" segment.
bool has_parameters(std::string_view pattern);

// Compares segment by segment: a literal segment must be equal byte for byte, a "{name}"
// segment takes any segment that is not empty, so "/admin/keys/" and "/admin/keys//usage"
// match nothing. On a match `params` holds the values; otherwise its content is unspecified.
bool match_path(std::string_view pattern, std::string_view path, PathParams& params);

}  // namespace ovx::api::http
