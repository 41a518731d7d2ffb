// The PostgreSQL store's threads. Each owns one connection and takes every job waiting at that
// moment (up to a bound) as one batch. Jobs doing the same work on the same rows (requests
// presenting one key) become one job. BEGIN, the statements of all its jobs, COMMIT and a sync
// point go out together, so a batch costs one round trip; a batch holding a job that decides
// from its results whether to keep its changes sends COMMIT only once every result is in and
// none failed. A job whose statements fail is taken out (PostgreSQL skips the rest of the
// batch, COMMIT included) and the rest run again in a fresh transaction, so it fails alone.
// Every job learns its outcome only after COMMIT has returned; a connection lost in the middle
// of a batch fails that batch's jobs, and the next batch connects again.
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
#include "db/store_stats.h"
#include "ovx/secret.h"
#include "ovx/thread_annotations.h"

namespace ovx::api {

struct PgStoreSettings {
  // Connections, each with its own thread and queue. Jobs on the rows of one key always take
  // the same connection: their batches could only wait for each other's row locks. Every
  // commit waits for a flush of PostgreSQL's log to disk; one connection puts the requests of
  // all keys under one flush, which measured faster than two or four on a disk where flushes
  // take milliseconds (bench/http/pg_auth_path.sh, bench/README.md).
  std::size_t connections = 1;
  // Most jobs committed together.
  std::size_t max_batch = 256;
  // After a batch, a connection may wait for as many jobs as that batch held before it sends
  // what it has, for at most this fraction of the last batch's round trip and at most
  // `max_linger`: the callers just answered usually come back at once, and a commit waits for
  // the disk whatever its size. Zero sends whatever is waiting at once.
  double linger_fraction = 0.5;
  std::chrono::microseconds max_linger{2'000};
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

  const StoreStats& stats() const { return stats_; }

 private:
  using Batch = std::vector<std::unique_ptr<PgJob>>;

  // One connection's queue. Its members but `wake` are guarded by the commit's mutex_, which
  // the analysis cannot name from here: take_batch and submit hold it.
  struct Lane {
    std::deque<std::unique_ptr<PgJob>> queue;
    std::condition_variable wake;
    std::size_t last_batch = 0;
    std::chrono::nanoseconds last_round_trip{0};
  };

  void run_thread(Lane& lane, std::unique_ptr<PgConnection> connection);
  bool take_batch(Lane& lane, Batch& batch);
  void run_batch(PgConnection& connection, Batch& batch);
  // One transaction of the pending jobs. Returns the index of the job that failed and must
  // leave the batch, or pending.size() when the batch is done (committed or failed whole).
  std::size_t run_transaction(PgConnection& connection, const std::vector<PgJob*>& pending);
  // One round trip that ends the open transaction; false when the connection is lost.
  bool end_transaction(PgConnection& connection, const char* how, ovx::Result<void>& outcome);

  const ovx::SecretBytes url_;
  const PgStoreSettings settings_;

  Mutex mutex_;
  std::vector<std::unique_ptr<Lane>> lanes_;  // fixed once the threads run
  std::size_t next_lane_ GUARDED_BY(mutex_) = 0;  // for jobs that lock no key's rows
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_;
  StoreStats stats_;
};

}  // namespace ovx::api
