// SqliteKeyStore::check_ready and SqliteKeyStore::stats: what the store tells about its own health.
#include <sqlite3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "db/sqlite/sqlite_key_store.h"
#include "db/sqlite/store_core.h"
#include "ovx/thread_annotations.h"

namespace ovx::api {
namespace {

namespace asio = boost::asio;

// Reads the schema and the root page of the key table: the least that still touches the file.
constexpr const char* kProbeQuery = "SELECT 1 FROM api_keys LIMIT 1";

// Probes that may wait on the reader threads at once. A store that hangs must not let probes
// pile up there and starve the listings.
constexpr int kMostProbesWaiting = 2;
std::atomic<int> probes_waiting{0};

ovx::Result<void> run_probe_query(sqlite3* db) {
  if (sqlite3_exec(db, kProbeQuery, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return sqlite_error(db);
  }
  return {};
}

// A fresh read-only connection sees what a newly started server would: the file missing,
// unreadable or no longer a database, which pooled connections (with their pages cached and
// the file held open) do not notice.
ovx::Result<void> probe_fresh_connection(const std::string& path, int busy_ms) {
  if (path.empty() || path == ":memory:") return {};
  sqlite3* raw = nullptr;
  const int opened =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
  if (opened != SQLITE_OK) {
    return ovx::Error(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(opened));
  }
  sqlite3_busy_timeout(db.get(), busy_ms);
  return run_probe_query(db.get());
}

ovx::Result<void> probe_store(StoreCore& store, int busy_ms) {
  auto connection = store.pool().acquire();
  if (!connection) return connection.error();
  if (auto pooled = run_probe_query(connection.value()->handle()); !pooled) return pooled;
  return probe_fresh_connection(store.pool().path(), busy_ms);
}

// What the probe on the reader thread and the waiting coroutine share. The timer doubles as
// the wake-up: the reader cancels it when the outcome is in.
struct ProbeWait {
  explicit ProbeWait(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  Mutex mutex;
  std::optional<ovx::Result<void>> outcome GUARDED_BY(mutex);
};

}  // namespace

asio::awaitable<ovx::Result<void>> SqliteKeyStore::check_ready(std::chrono::milliseconds deadline) const {
  if (probes_waiting.fetch_add(1) >= kMostProbesWaiting) {
    probes_waiting.fetch_sub(1);
    co_return ovx::Error("earlier store checks have not finished");
  }
  auto wait = std::make_shared<ProbeWait>(co_await asio::this_coro::executor);
  wait->timer.expires_after(deadline);
  const int busy_ms = static_cast<int>(deadline.count());
  // The raw pointer is safe: the core joins its reader threads before it goes away.
  StoreCore* store = core_.get();
  asio::post(store->readers(), [wait, store, busy_ms] {
    ovx::Result<void> outcome = probe_store(*store, busy_ms);
    probes_waiting.fetch_sub(1);
    {
      MutexLock lock(wait->mutex);
      wait->outcome.emplace(std::move(outcome));
    }
    asio::post(wait->timer.get_executor(), [wait] { wait->timer.cancel(); });
  });
  co_await wait->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  MutexLock lock(wait->mutex);
  if (!wait->outcome) co_return ovx::Error("the store did not answer within the deadline");
  co_return std::move(*wait->outcome);
}

const StoreStats& SqliteKeyStore::stats() const { return core_->writer().stats(); }

}  // namespace ovx::api
