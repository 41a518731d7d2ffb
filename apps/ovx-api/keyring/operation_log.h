// The INFO line every keyring operation writes: who (the owner's API key id), which key and
// version, what, and how it ended. Never material, plaintext or ciphertext.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "keyring/keyring_error.h"
#include "keyring/keyring_metrics.h"

namespace ovx::api::keyring {

inline constexpr std::string_view kKeyringTarget = "ovx_api::keyring";

struct OperationRecord {
  KeyringOperation operation;
  std::int64_t owner = 0;                 // 0 for the master key's listing
  std::string_view name;                  // empty when the operation names no key
  std::optional<std::int64_t> version;    // the version made or used, when one was
  std::optional<KeyringErrorKind> failure;
  std::size_t items = 0;                  // batch items; 0 for a single request
  std::size_t failed_items = 0;
  std::string_view request_id;
};

void log_operation(const OperationRecord& record);

}  // namespace ovx::api::keyring
