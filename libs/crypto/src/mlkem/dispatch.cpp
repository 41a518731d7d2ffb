#include "mlkem/dispatch.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "ovx/cpu_features.h"

namespace ovx::mlkem {
namespace {

std::atomic<Path>& active() {
  static std::atomic<Path> path = [] {
    const char* forced = std::getenv("OVX_MLKEM_PORTABLE");
    const bool portable = forced != nullptr && std::strcmp(forced, "1") == 0;
    return Avx2Supported() && !portable ? Path::kAvx2 : Path::kPortable;
  }();
  return path;
}

}  // namespace

bool Avx2Supported() { return cpu_has_avx2(); }

Path ActivePath() { return active().load(std::memory_order_relaxed); }

bool SetActivePath(Path path) {
  if (path == Path::kAvx2 && !Avx2Supported()) return false;
  active().store(path, std::memory_order_relaxed);
  return true;
}

}  // namespace ovx::mlkem
