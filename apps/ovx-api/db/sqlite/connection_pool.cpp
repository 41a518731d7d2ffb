#include "db/sqlite/connection_pool.h"

#include <utility>

namespace ovx::api {

PooledConnection::PooledConnection(std::shared_ptr<ConnectionPool> pool,
                                   std::unique_ptr<SqliteConnection> connection)
    : pool_(std::move(pool)), connection_(std::move(connection)) {}

PooledConnection::~PooledConnection() {
  if (pool_ != nullptr && connection_ != nullptr) pool_->give_back(std::move(connection_));
}

std::shared_ptr<ConnectionPool> ConnectionPool::create(std::string path,
                                                       std::size_t max_connections,
                                                       std::chrono::milliseconds acquire_timeout,
                                                       Setup setup) {
  return std::shared_ptr<ConnectionPool>(
      new ConnectionPool(std::move(path), max_connections, acquire_timeout, std::move(setup)));
}

ConnectionPool::ConnectionPool(std::string path, std::size_t max_connections,
                               std::chrono::milliseconds acquire_timeout, Setup setup)
    : path_(std::move(path)),
      max_connections_(max_connections),
      acquire_timeout_(acquire_timeout),
      setup_(std::move(setup)) {}

ovx::Result<PooledConnection> ConnectionPool::acquire() {
  MutexLock lock(mutex_);
  const bool available = lock.wait_for(returned_, acquire_timeout_, [this]() REQUIRES(mutex_) {
    return !idle_.empty() || open_ < max_connections_;
  });
  if (!available) {
    return ovx::Error("pool timed out while waiting for an open connection");
  }
  if (!idle_.empty()) {
    auto connection = std::move(idle_.back());
    idle_.pop_back();
    return PooledConnection(shared_from_this(), std::move(connection));
  }
  ++open_;  // reserve the slot, then open without holding the lock
  lock.unlock();
  auto opened = open_connection();
  if (!opened) {
    lock.lock();
    --open_;
    lock.unlock();
    returned_.notify_one();
    return opened.error();
  }
  return PooledConnection(shared_from_this(), std::move(opened).value());
}

std::size_t ConnectionPool::open_connections() const {
  MutexLock lock(mutex_);
  return open_;
}

ovx::Result<std::unique_ptr<SqliteConnection>> ConnectionPool::open_connection() {
  // Only the store's first connection may create the file.
  auto connection = SqliteConnection::open(path_, !opened_once_.exchange(true));
  if (!connection) return connection.error();
  if (setup_) {
    if (auto set = setup_(*connection.value()); !set) return set.error();
  }
  return connection;
}

void ConnectionPool::give_back(std::unique_ptr<SqliteConnection> connection) {
  // A borrower that left a transaction open must not hand its locks to the next one.
  if (connection->in_transaction()) (void)connection->exec("ROLLBACK");
  {
    MutexLock lock(mutex_);
    idle_.push_back(std::move(connection));
  }
  returned_.notify_one();
}

}  // namespace ovx::api
