#include "ovx/log/filter.h"

#include "ovx/ascii.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace ovx::log {
namespace {

// Level names in threshold order; "off" is one past the highest level.
constexpr std::array<std::string_view, 6> kLevelNames = {"trace", "debug", "info",
                                                         "warn",  "error", "off"};

std::optional<unsigned char> parse_threshold(std::string_view name) {
  for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
    if (ovx::iequals_ascii(name, kLevelNames[i])) return static_cast<unsigned char>(i);
  }
  return std::nullopt;
}

// Targets are module paths: identifier characters joined by "::".
bool is_valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
           c == '.';
  });
}

// `target` equals `prefix` or lies below it (`prefix::...`).
bool covers(std::string_view prefix, std::string_view target) {
  if (target.size() < prefix.size() || target.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  const std::string_view rest = target.substr(prefix.size());
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  bool any = false;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view piece = ovx::trim_blanks(text.substr(0, comma));
    if (!piece.empty()) {
      any = true;
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        const auto threshold = parse_threshold(piece);
        if (!threshold) return std::nullopt;
        filter.default_threshold_ = *threshold;
      } else {
        const std::string_view target = ovx::trim_blanks(piece.substr(0, eq));
        const auto threshold = parse_threshold(ovx::trim_blanks(piece.substr(eq + 1)));
        if (!threshold || !is_valid_target(target)) return std::nullopt;
        filter.directives_.push_back({std::string(target), *threshold});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;

  // Searching longest target first makes the first cover the most specific one; reversing
  // before the stable sort lets a later directive for the same target win.
  std::reverse(filter.directives_.begin(), filter.directives_.end());
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) {
                     return a.target.size() > b.target.size();
                   });
  filter.lowest_threshold_ = filter.default_threshold_;
  for (const Directive& d : filter.directives_) {
    filter.lowest_threshold_ = std::min(filter.lowest_threshold_, d.threshold);
  }
  return filter;
}

Filter::Threshold Filter::threshold_for(std::string_view target) const {
  for (const Directive& d : directives_) {
    if (covers(d.target, target)) return d.threshold;
  }
  return default_threshold_;
}

bool Filter::enabled(Level level, std::string_view target) const {
  const auto rank = static_cast<Threshold>(level);
  if (rank < lowest_threshold_) return false;
  return rank >= threshold_for(target);
}

}  // namespace ovx::log
