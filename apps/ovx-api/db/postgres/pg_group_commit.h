// The PostgreSQL store's threads. Each owns one connection and takes every job waiting at that
// moment (up to a bound) as one batch: BEGIN, the statements of all its jobs and a sync point go
// out together, and once every result is in and none failed, COMMIT. A job whose statements
// fail is taken out and the rest run again in a fresh transaction, so it fails alone. Every
// job learns its outcome only after COMMIT has returned; a connection lost in the middle of a
// batch fails that batch's jobs, and the next batch connects again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "db/postgres/pg_connection.h"
#include "db/postgres/pg_job.h"
#include "ovx/secret.h"

namespace ovx::api {

struct PgStoreSettings {
  // Connections, each with its own thread; while one commits, the next batch forms on another.
  std::size_t connections = 2;
  // Most jobs committed together.
  std::size_t max_batch = 256;
  // How long a batch waits for the server at each step before its connection is given up.
  std::chrono::milliseconds io_timeout{2'000};
};

class PgGroupCommit {
 public:
  // `first` is an open connection, handed to the first thread; the others connect on their own.
  PgGroupCommit(ovx::SecretBytes url, std::unique_ptr<PgConnection> first,
                const PgStoreSettings& settings);
  PgGroupCommit(const PgGroupCommit&) = delete;
  PgGroupCommit& operator=(const PgGroupCommit&) = delete;
  // Runs the jobs still queued, then stops the threads.
  ~PgGroupCommit();

  void submit(std::unique_ptr<PgJob> job);

 private:
  using Batch = std::vector<std::unique_ptr<PgJob>>;

  void run_thread(std::unique_ptr<PgConnection> connection);
  bool take_batch(Batch& batch);
  void run_batch(PgConnection& connection, Batch& batch);
  // One round trip that ends the open transaction; false when the connection is lost.
  bool end_transaction(PgConnection& connection, const char* how, ovx::Result<void>& outcome);

  const ovx::SecretBytes url_;
  const PgStoreSettings settings_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<PgJob>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace ovx::api
