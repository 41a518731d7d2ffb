/*
 * Keeps one SecurityLayer per level in a map guarded by mutex_: changes take the lock exclusively,
 * lookups and validation share it. The stack has to be filled by initialize_layers() before
 * validation means much, since an empty map validates as true.
 */
#include "ovx/tessary/security_layer_stack.h"

#include <mutex>

namespace ovx::tessary {

void SecurityLayerStack::initialize_layers() {
  std::unique_lock lock(mutex_);
  for (SecurityLevel level : kAllSecurityLevels) {
    // A level with enum value 0 gets 1.0 and 1.1, value 1 gets 2.0 and 2.1.
    const double n = static_cast<double>(static_cast<int>(level) + 1);
    layers_.insert_or_assign(level, SecurityLayer(level, n, n + 0.1));
  }
}

std::optional<SecurityLayer> SecurityLayerStack::get_layer(SecurityLevel level) const {
  std::shared_lock lock(mutex_);
  auto it = layers_.find(level);
  if (it == layers_.end()) return std::nullopt;
  return it->second;
}

OVXResult<bool> SecurityLayerStack::validate_all_layers() const {
  std::shared_lock lock(mutex_);
  for (const auto& [level, layer] : layers_) {
    // A layer without a duality counts as aligned.
    if (!layer.duality) continue;
    OVXResult<bool> aligned = layer.duality->check_alignment();
    // Stops at the first error or false and passes it on unchanged, so callers must handle both.
    if (!aligned.has_value() || !aligned.value()) return aligned;
  }
  return true;
}

std::size_t SecurityLayerStack::size() const {
  std::shared_lock lock(mutex_);
  return layers_.size();
}

bool SecurityLayerStack::remove_layer(SecurityLevel level) {
  std::unique_lock lock(mutex_);
  return layers_.erase(level) > 0;
}

}  // namespace ovx::tessary
