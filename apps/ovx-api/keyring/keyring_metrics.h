// Keyring operations counted by kind and outcome (ok or the error code), lock-free. A batch
// counts each of its items; the metrics endpoint renders the non-zero counts.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "keyring/keyring_error.h"
#include "observability/exposition.h"

namespace ovx::api::keyring {

enum class KeyringOperation {
  Create, List, Describe, Rotate, Update, Delete, Encrypt, Decrypt, Rewrap, Datakey, Export,
  AdminList,
};
inline constexpr std::size_t kKeyringOperations = 12;

// "create", "list", ... as they appear in logs and metrics.
std::string_view operation_name(KeyringOperation operation);

class KeyringMetrics {
 public:
  // Outcome slot 0 is "ok", slot 1 + kind each error kind.
  static constexpr std::size_t kOutcomes = 1 + static_cast<std::size_t>(KeyringErrorKind::Unavailable) + 1;

  void count(KeyringOperation operation, std::optional<KeyringErrorKind> failure,
             std::uint64_t n = 1) {
    slot(operation, failure).fetch_add(n, std::memory_order_relaxed);
  }
  std::uint64_t value(KeyringOperation operation, std::optional<KeyringErrorKind> failure) const {
    return counts_[index(operation, failure)].load(std::memory_order_relaxed);
  }
  // The non-zero counts as ovx_keyring_operations_total{operation,outcome}.
  observability::CounterFamily counter_family() const;

 private:
  static std::size_t index(KeyringOperation operation, std::optional<KeyringErrorKind> failure) {
    const std::size_t outcome = failure ? 1 + static_cast<std::size_t>(*failure) : 0;
    return static_cast<std::size_t>(operation) * kOutcomes + outcome;
  }
  std::atomic<std::uint64_t>& slot(KeyringOperation operation, std::optional<KeyringErrorKind> failure) {
    return counts_[index(operation, failure)];
  }

  std::array<std::atomic<std::uint64_t>, kKeyringOperations * kOutcomes> counts_{};
};

}  // namespace ovx::api::keyring
