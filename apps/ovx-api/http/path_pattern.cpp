#include "http/path_pattern.h"

namespace ovx::api::http {

namespace {

bool is_parameter(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

std::optional<std::string_view> PathParams::get(std::string_view name) const {
  for (std::size_t i = 0; i < size_; ++i) {
    if (items_[i].first == name) return items_[i].second;
  }
  return std::nullopt;
}

bool PathParams::add(std::string_view name, std::string_view value) {
  if (size_ == kMax) return false;
  items_[size_++] = {name, value};
  return true;
}

bool has_parameters(std::string_view pattern) {
  return pattern.find('{') != std::string_view::npos;
}

bool match_path(std::string_view pattern, std::string_view path, PathParams& params) {
  params.clear();
  std::size_t at_pattern = 0;
  std::size_t at_path = 0;
  for (;;) {
    const std::size_t pattern_end = pattern.find('/', at_pattern);
    const std::size_t path_end = path.find('/', at_path);
    const std::string_view want = pattern.substr(at_pattern, pattern_end - at_pattern);
    const std::string_view got = path.substr(at_path, path_end - at_path);
    if (is_parameter(want)) {
      if (got.empty() || !params.add(want.substr(1, want.size() - 2), got)) return false;
    } else if (want != got) {
      return false;
    }
    // The last segments of both: a match only when the segment counts agree.
    if (pattern_end == std::string_view::npos || path_end == std::string_view::npos) {
      return pattern_end == path_end;
    }
    at_pattern = pattern_end + 1;
    at_path = path_end + 1;
  }
}

}  // namespace ovx::api::http
