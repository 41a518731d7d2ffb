// The event filter behind ovx::log::enabled: a parsed directive list.
//
// A directive is `target=level` or a bare level (the default for targets no directive
// covers). A target covers itself and every target below it (`ovx_api` covers
// `ovx_api::auth` but not `ovx_apix`); when several directives cover a target the one with
// the longest target decides, and among equal targets the last one written. Levels are
// trace, debug, info, warn, error and off, in any letter case. Without a bare level,
// targets no directive covers are off.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ovx/log.h"

namespace ovx::log {

class Filter {
 public:
  // The filter for `text`, or nullopt when any directive is malformed or there is none.
  static std::optional<Filter> parse(std::string_view text);

  // True when an event of this level and target passes. Allocates nothing.
  bool enabled(Level level, std::string_view target) const;

 private:
  // The lowest level a directive admits; kOff admits nothing.
  using Threshold = unsigned char;
  static constexpr Threshold kOff = static_cast<Threshold>(Level::Error) + 1;

  struct Directive {
    std::string target;
    Threshold threshold;
  };

  Threshold threshold_for(std::string_view target) const;

  std::vector<Directive> directives_;  // longest target first, later before earlier
  Threshold default_threshold_ = kOff;
  Threshold lowest_threshold_ = kOff;  // lets most rejected events skip the search
};

}  // namespace ovx::log
