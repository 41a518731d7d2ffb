// A bounded pool of connections to one database file. Connections are opened on demand up to the
// limit; a caller that finds none free waits, up to the acquire timeout, for one to come back.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/sqlite/sqlite_connection.h"
#include "ovx/error.h"
#include "ovx/thread_annotations.h"

namespace ovx::api {

class ConnectionPool;

// A connection borrowed from the pool, given back when this handle is destroyed.
class PooledConnection {
 public:
  PooledConnection(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<SqliteConnection> connection);
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) = delete;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  SqliteConnection& operator*() const { return *connection_; }
  SqliteConnection* operator->() const { return connection_.get(); }

 private:
  std::shared_ptr<ConnectionPool> pool_;
  std::unique_ptr<SqliteConnection> connection_;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  // Run on every newly opened connection before first use (pragmas and the like).
  using Setup = std::function<ovx::Result<void>(SqliteConnection&)>;

  static std::shared_ptr<ConnectionPool> create(std::string path, std::size_t max_connections,
                                                std::chrono::milliseconds acquire_timeout,
                                                Setup setup);

  // A free connection, a newly opened one while below the limit, or an error when the file
  // cannot be opened or no connection came free within the acquire timeout.
  ovx::Result<PooledConnection> acquire();

  // Connections currently open, borrowed or idle.
  std::size_t open_connections() const;

  const std::string& path() const { return path_; }

 private:
  friend class PooledConnection;

  ConnectionPool(std::string path, std::size_t max_connections,
                 std::chrono::milliseconds acquire_timeout, Setup setup);
  ovx::Result<std::unique_ptr<SqliteConnection>> open_connection();
  void give_back(std::unique_ptr<SqliteConnection> connection);

  const std::string path_;
  const std::size_t max_connections_;
  const std::chrono::milliseconds acquire_timeout_;
  const Setup setup_;

  mutable Mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<SqliteConnection>> idle_ GUARDED_BY(mutex_);
  std::size_t open_ GUARDED_BY(mutex_) = 0;  // includes connections being opened right now
  std::atomic<bool> opened_once_{false};
};

}  // namespace ovx::api
