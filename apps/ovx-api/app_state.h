// The state every handler and guard receives.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>

#include "config/api_config.h"
#include "db/key_store.h"
#include "ovx/tessary/system.h"

namespace ovx::api {

// The security system built at startup, or nothing in degraded mode. Filled once before the
// server serves and only read afterwards; audits hold the read lock for their whole run.
struct SecuritySlot {
  mutable std::shared_mutex lock;
  std::optional<tessary::OrvaneSecurityTessary> system;
};

namespace keyring {
class Keyring;
}

namespace http {
class ServerMonitor;
class MemoryBudget;
class WorkerPool;
}

struct AppState {
  ApiConfig config;
  std::shared_ptr<const KeyStore> db;
  std::shared_ptr<SecuritySlot> security;
  // Stop state, connections, metrics and access log of the running server; nullptr when no
  // server runs (unit tests), which turns all of them off.
  http::ServerMonitor* monitor = nullptr;
  // Bytes in flight across the process, and the threads for heavy requests; nullptr (unit
  // tests): no budget, and all work on the caller's thread.
  http::MemoryBudget* memory = nullptr;
  http::WorkerPool* workers = nullptr;
  // Named keys held by the server; nullptr when the configuration has no root key for them.
  std::shared_ptr<const keyring::Keyring> keyring = nullptr;
};

}  // namespace ovx::api
