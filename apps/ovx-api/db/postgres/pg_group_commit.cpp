#include "db/postgres/pg_group_commit.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "db/postgres/pg_key_queries.h"

namespace ovx::api {

PgGroupCommit::PgGroupCommit(ovx::SecretBytes url, std::unique_ptr<PgConnection> first,
                             const PgStoreSettings& settings)
    : url_(std::move(url)), settings_(settings) {
  const std::size_t count = std::max<std::size_t>(settings.connections, 1);
  threads_.reserve(count);
  threads_.emplace_back([this, first = std::move(first)]() mutable { run_thread(std::move(first)); });
  for (std::size_t i = 1; i < count; ++i) threads_.emplace_back([this] { run_thread(nullptr); });
}

PgGroupCommit::~PgGroupCommit() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void PgGroupCommit::submit(std::unique_ptr<PgJob> job) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
}

bool PgGroupCommit::take_batch(Batch& batch) {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
  if (queue_.empty()) return false;
  const std::size_t count = std::min(queue_.size(), std::max<std::size_t>(settings_.max_batch, 1));
  for (std::size_t i = 0; i < count; ++i) {
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  return true;
}

void PgGroupCommit::run_thread(std::unique_ptr<PgConnection> connection) {
  Batch batch;
  std::vector<Delivery> deliveries;
  while (take_batch(batch)) {
    if (connection && connection->broken()) connection.reset();
    if (!connection) {
      auto opened = PgConnection::open(url_, pg_key_statements());
      if (opened) {
        connection = std::move(opened).value();
      } else {
        const ovx::Error error("no connection to the database", opened.error());
        for (auto& job : batch) job->fail(error);
      }
    }
    if (connection) {
      try {
        run_batch(*connection, batch);
      } catch (const std::exception& e) {
        // A throwing job must not take the thread, and with it every later request, down; the
        // connection's state is unknown, so it goes too.
        const ovx::Error error(std::string("store job failed: ") + e.what());
        for (auto& job : batch) job->fail(error);
        connection.reset();
      }
    }
    for (auto& job : batch) deliveries.push_back(job->finish());
    deliver(deliveries);
    batch.clear();
  }
}

bool PgGroupCommit::end_transaction(PgConnection& connection, const char* how,
                                    ovx::Result<void>& outcome) {
  const auto deadline = PgConnection::Clock::now() + settings_.io_timeout;
  if (auto sent = connection.send(how); !sent) {
    outcome = sent.error();
    return false;
  }
  if (auto synced = connection.sync(deadline); !synced) {
    outcome = synced.error();
    return false;
  }
  PgResult ended = connection.next(deadline);
  PgResult synced = connection.next(deadline);
  if (!ended || !synced) {
    outcome = connection.error();
    return false;
  }
  if (!ended.ok()) outcome = ended.error();
  return true;
}

void PgGroupCommit::run_batch(PgConnection& connection, Batch& batch) {
  std::stable_sort(batch.begin(), batch.end(),
                   [](const auto& a, const auto& b) { return a->lock_order() < b->lock_order(); });
  std::vector<PgJob*> pending;
  pending.reserve(batch.size());
  for (auto& job : batch) pending.push_back(job.get());

  auto fail_pending = [&pending](const ovx::Error& error) {
    for (PgJob* job : pending) job->fail(error);
  };

  while (!pending.empty()) {
    const auto deadline = PgConnection::Clock::now() + settings_.io_timeout;
    ovx::Result<void> sent = connection.send("BEGIN");
    for (std::size_t i = 0; sent && i < pending.size(); ++i) sent = pending[i]->send(connection);
    if (sent) sent = connection.sync(deadline);
    if (!sent) return fail_pending(sent.error());

    PgResult begun = connection.next(deadline);
    std::size_t culprit = pending.size();
    for (std::size_t i = 0; i < pending.size(); ++i) {
      if (pending[i]->receive(connection, deadline) == PgJobEnd::undo && culprit == pending.size()) {
        culprit = i;
      }
    }
    PgResult synced = connection.next(deadline);
    if (connection.broken() || !begun || !synced) {
      return fail_pending(ovx::Error("lost the database connection", connection.error()));
    }

    if (!begun.ok() || culprit < pending.size()) {
      ovx::Result<void> rolled_back;
      if (!end_transaction(connection, "ROLLBACK", rolled_back)) {
        if (begun.ok()) pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(culprit));
        return fail_pending(ovx::Error("lost the database connection", rolled_back.error()));
      }
      if (!begun.ok()) return fail_pending(begun.error());
      // The culprit keeps its failure; the statements of the jobs after it were skipped.
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(culprit));
      continue;
    }

    ovx::Result<void> committed;
    const bool answered = end_transaction(connection, "COMMIT", committed);
    if (!answered || !committed) {
      fail_pending(ovx::Error("the write transaction failed to commit", committed.error()));
    }
    return;
  }
}

}  // namespace ovx::api
