// The PostgreSQL statements of rerolls: a new secret for a key, and requests that present the
// replaced secret during its grace. Prepared with the key statements.
#pragma once

#include <vector>

#include "db/postgres/pg_connection.h"

namespace ovx::api {

namespace pg_reroll_statement {
// $1 id, $2 new key_hash, $3 new key_prefix, $4 grace seconds (0: none): one row of the key
// columns afterwards (NULLs when nothing changed), the grace's end or NULL, and the key's
// `active` or NULL when there is no such key.
inline constexpr const char* kReroll = "reroll_key";
// $1 replaced key_hash, $2 known tier codes: as lookup_and_stamp, for the key whose grace
// holds that hash.
inline constexpr const char* kLookupReplaced = "lookup_replaced";
// $1 replaced key_hash, $2 known tier codes: as count_requests (one request).
inline constexpr const char* kCountReplaced = "count_replaced";
}  // namespace pg_reroll_statement

const std::vector<PgPreparedStatement>& pg_reroll_statements();

}  // namespace ovx::api
