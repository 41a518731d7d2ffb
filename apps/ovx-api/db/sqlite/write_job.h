// A unit of work for the group-commit writer, run inside a shared write transaction.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "db/async_completion.h"
#include "db/sqlite/sqlite_connection.h"
#include "ovx/error.h"

namespace ovx::api {

class WriteJob {
 public:
  virtual ~WriteJob() = default;

  // Runs the job's statements. Returns whether its changes are to be kept; when not, the writer
  // undoes them without touching the other jobs of the transaction.
  virtual bool run(SqliteConnection& db) = 0;

  // Replaces the outcome by a failure: the job did not run, or its kept changes were lost
  // because the transaction did not commit.
  virtual void fail(const ovx::Error& error) = 0;

  // Binds the outcome to the caller for delivery. Called once, after the transaction has ended.
  virtual Delivery finish() = 0;

  // Whether the job's changes must reach the disk before it completes, even when the store
  // otherwise lets a power loss take the latest commits.
  virtual bool durable() const = 0;
};

// How the writer reads an outcome of type R: whether it holds changes to keep, and the outcome
// that reports a failure. Specialised per outcome type.
template <typename R>
struct WriteOutcome;

template <typename T>
struct WriteOutcome<ovx::Result<T>> {
  static bool keeps_changes(const ovx::Result<T>& outcome) { return outcome.has_value(); }
  static ovx::Result<T> failed(const ovx::Error& error) { return error; }
};

template <typename R>
class TypedWriteJob final : public WriteJob {
 public:
  using Work = std::function<R(SqliteConnection&)>;

  TypedWriteJob(Work work, std::unique_ptr<Completion<R>> completion, bool durable)
      : work_(std::move(work)), completion_(std::move(completion)), durable_(durable) {}

  bool run(SqliteConnection& db) override {
    outcome_.emplace(work_(db));
    return WriteOutcome<R>::keeps_changes(*outcome_);
  }

  void fail(const ovx::Error& error) override { outcome_.emplace(WriteOutcome<R>::failed(error)); }

  Delivery finish() override {
    if (!outcome_) outcome_.emplace(WriteOutcome<R>::failed(ovx::Error("store job did not run")));
    return completion_->bind(std::move(*outcome_));
  }

  bool durable() const override { return durable_; }

 private:
  Work work_;
  std::unique_ptr<Completion<R>> completion_;
  std::optional<R> outcome_;
  bool durable_;
};

}  // namespace ovx::api
