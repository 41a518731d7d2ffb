// One connection to PostgreSQL, used by one thread at a time. After `open` it is in pipeline
// mode: statements are queued with `send`, pushed out with `sync`, and their results read in
// order with `next`, so a whole batch of statements costs one round trip. Every wait on the
// server is bounded by a deadline, so a server that stops answering fails the caller instead
// of stalling it.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/postgres/pg_result.h"
#include "ovx/error.h"
#include "ovx/secret.h"

namespace ovx::api {

// A statement prepared on every connection under its name.
struct PgPreparedStatement {
  const char* name;
  const char* sql;
};

class PgConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects with a connection URI (or key=value string), sets the session up for the store
  // (synchronous_commit on), prepares `statements` and enters pipeline mode. Blocking; the
  // connection attempt gives up after connect_timeout (2 s unless the URL says otherwise).
  // `setup` runs first, before pipeline mode (the schema, on the first connection).
  using Setup = ovx::Result<void> (*)(PGconn*);
  static ovx::Result<std::unique_ptr<PgConnection>> open(
      const ovx::SecretBytes& url, const std::vector<PgPreparedStatement>& statements,
      Setup setup = nullptr);

  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;
  ~PgConnection();

  // The connection is gone (server stopped, network lost, deadline missed); open a new one.
  bool broken() const { return broken_ || PQstatus(conn_) != CONNECTION_OK; }
  // Looks, without waiting, for a close the server sent while the connection sat idle (a
  // restart, an idle timeout, a terminated backend) and marks the connection broken if it finds
  // one. Checked before each batch, so that the first batch after a restart is not failed for
  // a socket that was already dead when it was sent.
  bool closed_while_idle();
  // Whether the server holds an aborted transaction that awaits ROLLBACK.
  bool in_failed_transaction() const { return PQtransactionStatus(conn_) == PQTRANS_INERROR; }

  // Queues a prepared statement with its values (text form, bound, never spliced into SQL).
  ovx::Result<void> send(const char* name, const std::vector<std::string>& values);
  // Queues a statement without values (BEGIN, COMMIT, ROLLBACK).
  ovx::Result<void> send(const char* sql);
  // Ends the queued statements with a synchronisation point and writes them all out.
  ovx::Result<void> sync(Clock::time_point deadline);
  // The result of the next queued statement, or of the synchronisation point.
  PgResult next(Clock::time_point deadline);

  // The connection's last failure, for statements that could not even be sent.
  ovx::Error error() const;

 private:
  explicit PgConnection(PGconn* conn) : conn_(conn) {}
  // Waits until the socket is readable (or writable too), consuming input; false on failure.
  bool wait(bool for_write, Clock::time_point deadline);
  ovx::Result<void> fail(const std::string& what);

  PGconn* conn_;
  bool broken_ = false;
  std::string failure_;
};

}  // namespace ovx::api
