// Reading an api_keys row from an SQLite statement.
#pragma once

#include <optional>

#include "db/api_key_record.h"
#include "db/sqlite/statement.h"
#include "ovx/error.h"

namespace ovx::api {

// Reads the statement's current row by column name. Extra columns are ignored; a missing column
// or a value of the wrong type (including an unknown tier code) fails the whole read.
ovx::Result<ApiKeyRecord> read_api_key_record(const Statement& row);

// Steps a bound statement that selects at most one key: its record, or nothing without a row.
ovx::Result<std::optional<ApiKeyRecord>> step_to_api_key_record(Statement& select);

}  // namespace ovx::api
