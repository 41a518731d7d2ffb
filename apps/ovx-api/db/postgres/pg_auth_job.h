// Authenticating requests that present the same key, as one job of a batch. Within one
// transaction the key's rows are locked by its first statement anyway, so counting N requests
// at once is the same as counting them one after the other: one stamp and one upsert that adds
// N, and each request gets its own position in the day's count, in the order they came.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/auth_outcome.h"
#include "db/postgres/pg_job.h"

namespace ovx::api {

class PgAuthJob final : public PgJob {
 public:
  PgAuthJob(std::string key_hash, std::unique_ptr<Completion<AuthOutcome>> completion);

  std::string_view lock_order() const override { return key_hash_; }
  // Takes the callers of another authentication of the same key.
  bool absorb(PgJob& other) override;
  ovx::Result<void> send(PgConnection& connection) override;
  PgJobEnd receive(PgConnection& connection, PgConnection::Clock::time_point deadline) override;
  void fail(const ovx::Error& error) override;
  void finish(std::vector<Delivery>& out) override;

 private:
  // Every caller gets `outcome`.
  void settle(const AuthOutcome& outcome);

  std::string key_hash_;
  std::vector<std::unique_ptr<Completion<AuthOutcome>>> callers_;
  std::vector<AuthOutcome> outcomes_;  // one per caller once settled
};

}  // namespace ovx::api
