#include "ovx/wg_psk/exchange_settings.h"

namespace ovx::wg_psk {

Result<std::chrono::seconds> check_interval(std::uint64_t seconds) {
  if (seconds < static_cast<std::uint64_t>(kShortestInterval.count()) ||
      seconds > static_cast<std::uint64_t>(kLongestInterval.count())) {
    return Error("Interval of " + std::to_string(seconds) + " s is out of range: " +
                 std::to_string(kShortestInterval.count()) + " to " +
                 std::to_string(kLongestInterval.count()) + " seconds");
  }
  return std::chrono::seconds(seconds);
}

}  // namespace ovx::wg_psk
