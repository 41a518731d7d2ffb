// A unit of work for the PostgreSQL group commit: statements sent with the rest of a batch, and
// the reading of their results into the outcome its caller awaits.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/async_completion.h"
#include "db/postgres/pg_connection.h"
#include "ovx/error.h"

namespace ovx::api {

// What a job's statements left in the batch's transaction.
enum class PgJobEnd {
  kept,       // changes to commit
  untouched,  // nothing written
  undo,       // failed: the transaction must go, and the batch runs again without this job
};

class PgJob {
 public:
  virtual ~PgJob() = default;

  // Jobs of a batch run in this order, so that batches of several servers lock the rows of
  // the same keys in the same order and never wait for each other in a circle.
  virtual std::string_view lock_order() const = 0;

  // Queues the job's statements on the connection.
  virtual ovx::Result<void> send(PgConnection& connection) = 0;

  // Reads the results of the statements it sent, in order, and keeps the outcome.
  virtual PgJobEnd receive(PgConnection& connection, PgConnection::Clock::time_point deadline) = 0;

  // Replaces the outcome by a failure: the job did not run, or its changes were not committed.
  virtual void fail(const ovx::Error& error) = 0;

  // Binds the outcome to the caller for delivery. Called once, after the transaction ended.
  virtual Delivery finish() = 0;
};

// One prepared statement and its values.
struct PgCall {
  const char* statement;
  std::vector<std::string> values;
};

template <typename R>
class PgTypedJob final : public PgJob {
 public:
  // Turns the results of the calls (one each, in order) into the outcome and its end.
  using Read = std::function<std::pair<R, PgJobEnd>(const std::vector<PgResult>&)>;
  using Failed = R (*)(const ovx::Error&);

  PgTypedJob(std::vector<PgCall> calls, std::string lock_order, Read read, Failed failed,
             std::unique_ptr<Completion<R>> completion)
      : calls_(std::move(calls)),
        lock_order_(std::move(lock_order)),
        read_(std::move(read)),
        failed_(failed),
        completion_(std::move(completion)) {}

  std::string_view lock_order() const override { return lock_order_; }

  ovx::Result<void> send(PgConnection& connection) override {
    for (const PgCall& call : calls_) {
      if (auto sent = connection.send(call.statement, call.values); !sent) return sent;
    }
    return {};
  }

  PgJobEnd receive(PgConnection& connection, PgConnection::Clock::time_point deadline) override {
    std::vector<PgResult> results;
    results.reserve(calls_.size());
    for (std::size_t i = 0; i < calls_.size(); ++i) {
      results.push_back(connection.next(deadline));
      if (!results.back()) {
        outcome_.emplace(failed_(connection.error()));
        return PgJobEnd::undo;
      }
    }
    auto [outcome, end] = read_(results);
    outcome_.emplace(std::move(outcome));
    return end;
  }

  void fail(const ovx::Error& error) override { outcome_.emplace(failed_(error)); }

  Delivery finish() override {
    if (!outcome_) outcome_.emplace(failed_(ovx::Error("store job did not run")));
    return completion_->bind(std::move(*outcome_));
  }

 private:
  std::vector<PgCall> calls_;
  std::string lock_order_;
  Read read_;
  Failed failed_;
  std::unique_ptr<Completion<R>> completion_;
  std::optional<R> outcome_;
};

}  // namespace ovx::api
