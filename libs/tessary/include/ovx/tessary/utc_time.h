// Times of the security model: UTC wall-clock instants at nanosecond resolution.
#pragma once

#include <chrono>

namespace ovx::tessary {

using UtcTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

inline UtcTime utc_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace ovx::tessary
