// One result of a PostgreSQL statement, owned, with the accessors the store needs.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <string>

#include "ovx/error.h"

namespace ovx::api {

class PgResult {
 public:
  PgResult() = default;
  explicit PgResult(PGresult* result) : result_(result) {}

  explicit operator bool() const { return result_ != nullptr; }
  ExecStatusType status() const { return PQresultStatus(result_.get()); }
  // Whether the statement ran (with or without rows).
  bool ok() const {
    const ExecStatusType s = status();
    return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
  }
  // The five-character SQLSTATE of a failure; empty when there is none.
  std::string sqlstate() const;
  // The failure as an error: the server's message, or why the statement did not run.
  ovx::Error error() const;

  int rows() const { return PQntuples(result_.get()); }
  bool is_null(int row, int column) const { return PQgetisnull(result_.get(), row, column) != 0; }
  std::string text(int row, int column) const {
    return std::string(PQgetvalue(result_.get(), row, column),
                       static_cast<std::size_t>(PQgetlength(result_.get(), row, column)));
  }
  // The column as a decimal integer; an error when it is not one.
  ovx::Result<std::int64_t> integer(int row, int column) const;

 private:
  struct Clear {
    void operator()(PGresult* result) const { PQclear(result); }
  };
  std::unique_ptr<PGresult, Clear> result_;
};

}  // namespace ovx::api
