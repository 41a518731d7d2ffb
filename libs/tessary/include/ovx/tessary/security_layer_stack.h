// The layer stack: one layer per security level in a hash map behind one read/write lock.
//
// The stack is shared by handle (std::shared_ptr) between the system and its synthesis node.
// Nothing may depend on the map's iteration order. Lock order: the map lock is always taken
// before any field lock.
#pragma once

#include <cstddef>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "ovx/tessary/result.h"
#include "ovx/tessary/security_layer.h"
#include "ovx/tessary/security_level.h"

namespace ovx::tessary {

class SecurityLayerStack {
 public:
  // An empty stack.
  SecurityLayerStack() = default;
  SecurityLayerStack(const SecurityLayerStack&) = delete;
  SecurityLayerStack& operator=(const SecurityLayerStack&) = delete;

  // Under one write lock, stores SecurityLayer(Leveln, n, n + 0.1) for n = 1 … 9, replacing
  // any layer already stored under the same level.
  void initialize_layers();

  // A copy of the layer stored under `level` (sharing its field cells), or nothing.
  std::optional<SecurityLayer> get_layer(SecurityLevel level) const;

  // Walks every layer under the read lock: a layer without a duality passes, one with a
  // duality passes when it is aligned. False at the first unaligned layer; an error from a
  // check ends the walk and is returned.
  OVXResult<bool> validate_all_layers() const;

  // The number of stored layers.
  std::size_t size() const;

  // Removes the layer under `level`; false when there was none. The server never calls this
  // after construction; it lets a test break the model.
  bool remove_layer(SecurityLevel level);

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<SecurityLevel, SecurityLayer> layers_;
};

}  // namespace ovx::tessary
