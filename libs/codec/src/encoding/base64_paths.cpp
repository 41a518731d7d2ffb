#include "encoding/base64_paths.h"

#include <atomic>

#include "ovx/cpu_features.h"

namespace ovx::base64::detail {
namespace {

std::atomic<bool>& avx2_switch() {
  static std::atomic<bool> on{cpu_has_avx2()};
  return on;
}

}  // namespace

bool avx2_enabled() { return avx2_switch().load(std::memory_order_relaxed); }

bool set_avx2_enabled(bool on) {
  if (on && !cpu_has_avx2()) return false;
  avx2_switch().store(on, std::memory_order_relaxed);
  return true;
}

}  // namespace ovx::base64::detail
