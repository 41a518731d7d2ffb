// The PostgreSQL store's schema: the SQLite store's two tables in PostgreSQL's types. Applied at
// every start; every statement is conditional, and the script runs under a transaction-level
// advisory lock, so servers starting at once against an empty database do not race.
#pragma once

#include <libpq-fe.h>

#include "ovx/error.h"

namespace ovx::api {

// Applies the schema on a connection that is not (yet) in pipeline mode. Blocking.
ovx::Result<void> apply_pg_schema(PGconn* conn);

}  // namespace ovx::api
