// The PostgreSQL store's statements, prepared on every connection, and reading their rows.
// Every value is a bound parameter. Lookup, stamp and count are keyed by the key's hash alone,
// so all statements of a batch can be sent before any answer is back.
#pragma once

#include <vector>

#include "db/api_key_record.h"
#include "db/postgres/pg_connection.h"
#include "db/postgres/pg_result.h"
#include "ovx/error.h"

namespace ovx::api {

namespace pg_statement {
// $1 key_hash, $2 key_prefix, $3 name, $4 tier code.
inline constexpr const char* kInsertKey = "insert_key";
// Every key row, newest first.
inline constexpr const char* kSelectKeys = "select_keys";
// $1 key_hash: the active row, stamped; the row read back holds last_used_at from before.
inline constexpr const char* kLookupAndStamp = "lookup_and_stamp";
// $1 key_hash: counts one request of the active key today (UTC, by the database's clock) and
// returns the day's count including it; no row when no active key has that hash.
inline constexpr const char* kCountRequest = "count_request";
// $1 id: deactivates the key; the row as it is afterwards, no row when there is no such key.
inline constexpr const char* kDeactivateKey = "deactivate_key";
// $1 id: the key row, active or not.
inline constexpr const char* kSelectKeyById = "select_key_by_id";
// $1 id, $2 first date (YYYY-MM-DD): date text and count per day from that date on, newest first.
inline constexpr const char* kSelectDailyUsage = "select_daily_usage";
}  // namespace pg_statement

const std::vector<PgPreparedStatement>& pg_key_statements();

// Reads row `row` of a result of kSelectKeys or kLookupAndStamp. A value of the wrong form
// (including an unknown tier code) fails the read.
ovx::Result<ApiKeyRecord> read_pg_key_record(const PgResult& result, int row);

}  // namespace ovx::api
