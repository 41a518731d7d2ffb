#include "encoding/base64_paths.h"

#include <atomic>

#include "ovx/cpu_features.h"

namespace ovx::base64::detail {
namespace {

bool runs_here(Blocks widest) {
  switch (widest) {
    case Blocks::avx512vbmi: return cpu_has_avx512vbmi();
    case Blocks::avx2: return cpu_has_avx2();
    case Blocks::baseline: return true;
  }
  return false;
}

std::atomic<Blocks>& chosen() {
  static std::atomic<Blocks> widest{runs_here(Blocks::avx512vbmi) ? Blocks::avx512vbmi
                                    : runs_here(Blocks::avx2)     ? Blocks::avx2
                                                                  : Blocks::baseline};
  return widest;
}

}  // namespace

Blocks blocks() { return chosen().load(std::memory_order_relaxed); }

bool use_blocks(Blocks widest) {
  if (!runs_here(widest)) return false;
  chosen().store(widest, std::memory_order_relaxed);
  return true;
}

}  // namespace ovx::base64::detail
