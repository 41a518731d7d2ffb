// The INFO line every keyring operation writes: who (the owner's API key id), which key and
// version, what, and how it ended. Never material, plaintext or ciphertext.
//
// Lines are formatted on the caller's thread and written by a thread of their own, every
// couple of milliseconds all that has come in at once: the log's sink writes and flushes each
// line under one process-wide lock, which on the request path kept the event loops waiting on
// each other. A line thus appears up to kFlushInterval after its timestamp. Should lines come
// in faster than they can be written, the caller writes its own at once, so none is dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "keyring/keyring_error.h"
#include "keyring/keyring_metrics.h"

namespace ovx::api::keyring {

inline constexpr std::string_view kKeyringTarget = "ovx_api::keyring";
inline constexpr std::chrono::milliseconds kFlushInterval{2};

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

// Writes the lines still waiting; lines logged afterwards are written at once. For the end of
// the process (and tests).
void flush_operation_log();

}  // namespace ovx::api::keyring
