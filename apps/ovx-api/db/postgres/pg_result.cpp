#include "db/postgres/pg_result.h"

#include <charconv>

namespace ovx::api {

std::string PgResult::sqlstate() const {
  const char* state = PQresultErrorField(result_.get(), PG_DIAG_SQLSTATE);
  return state != nullptr ? state : "";
}

ovx::Error PgResult::error() const {
  if (!result_) return ovx::Error("no result from the database");
  if (status() == PGRES_PIPELINE_ABORTED) {
    return ovx::Error("statement skipped: an earlier statement of its batch failed");
  }
  std::string message = PQresultErrorMessage(result_.get());
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  if (message.empty()) message = std::string("unexpected result ") + PQresStatus(status());
  return ovx::Error(message);
}

ovx::Result<std::int64_t> PgResult::integer(int row, int column) const {
  const char* value = PQgetvalue(result_.get(), row, column);
  const char* end = value + PQgetlength(result_.get(), row, column);
  std::int64_t out = 0;
  auto [stop, failed] = std::from_chars(value, end, out);
  if (failed != std::errc() || stop != end || value == end) {
    return ovx::Error("not an integer in column " + std::string(PQfname(result_.get(), column)));
  }
  return out;
}

}  // namespace ovx::api
