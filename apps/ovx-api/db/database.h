// The key store: API keys (kept as SHA-256 hashes only) and per-day request counters in one
// SQLite file.
//
// Database is a cheap copyable handle; copies share one pool of connections and the store's
// threads, which live as long as any copy. Every operation runs on the store's own threads
// (never on the caller's), and the awaiting coroutine resumes on its own executor. Writes go
// through one writer that commits whatever is waiting as one transaction, and an operation
// completes only after its changes are committed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/api_key_record.h"
#include "db/api_tier.h"
#include "db/auth_outcome.h"
#include "db/key_usage.h"
#include "db/store_settings.h"
#include "db/store_stats.h"
#include "ovx/error.h"

namespace ovx::api {

// Requests counted today (including the one just counted) and the quota passed in.
struct UsageCount {
  std::int64_t used = 0;
  std::uint32_t daily_limit = 0;
};

class StoreCore;

class Database {
 public:
  // Opens (creating when missing) the file at `path`, a plain file name, and applies the schema.
  // One connection is opened at once, so an unusable path fails here. Blocking; for startup.
  static ovx::Result<Database> connect(const std::string& path);
  static ovx::Result<Database> connect(const std::string& path, const StoreSettings& settings);

  // Issues a key "ovx_{env}_" + 48 hex digits, stores its hash and returns the full key, which
  // is kept nowhere else. env is "live" or "test" (checked by the caller).
  boost::asio::awaitable<ovx::Result<std::string>> create_api_key(std::string name, ApiTier tier,
                                                                   std::string env) const;

  // Every key, newest first. A row that cannot be read fails the whole listing.
  boost::asio::awaitable<ovx::Result<std::vector<ApiKeyRecord>>> list_api_keys() const;

  // The active key with the presented text's hash, stamping its last_used_at; the record holds
  // the value from before the stamp. Nothing when no active row matches.
  boost::asio::awaitable<ovx::Result<std::optional<ApiKeyRecord>>> validate_api_key(
      std::string key) const;

  // Counts one request of the key for the current UTC date.
  boost::asio::awaitable<ovx::Result<UsageCount>> check_and_increment_usage(
      std::int64_t api_key_id, std::uint32_t daily_limit) const;

  // Deactivates the key with that id (its row and usage stay) and returns its row as it is
  // afterwards; nothing when no key has that id. Durable: once this completes, lookups of the
  // key fail on every connection, also after a power loss.
  boost::asio::awaitable<ovx::Result<std::optional<ApiKeyRecord>>> revoke_api_key(
      std::int64_t id) const;

  // The key with that id (active or not) and its counts of the `days` UTC days that end
  // today; nothing when no key has that id. `days` is at least 1.
  boost::asio::awaitable<ovx::Result<std::optional<KeyUsage>>> key_usage(std::int64_t id,
                                                                         int days) const;

  // validate_api_key followed by check_and_increment_usage(record.id, quota_for(record.tier)),
  // as one job of the writer.
  boost::asio::awaitable<AuthOutcome> authenticate(std::string key,
                                                   std::uint32_t (*quota_for)(ApiTier)) const;

  // Whether the store answers a trivial query, through one of its own connections and through a
  // fresh read-only one (which notices a file that went missing or became unreadable), within
  // `deadline`. The error says what failed. Cheap enough for a load balancer's probe.
  boost::asio::awaitable<ovx::Result<void>> check_ready(std::chrono::milliseconds deadline) const;

  // The writer's counters (batches, batch sizes, commit times), for the metrics endpoint.
  const StoreStats& stats() const;

 private:
  explicit Database(std::shared_ptr<StoreCore> core) : core_(std::move(core)) {}

  std::shared_ptr<StoreCore> core_;
};

}  // namespace ovx::api
