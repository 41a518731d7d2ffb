// How the SQLite writer reads an authentication's outcome.
#pragma once

#include <variant>

#include "db/auth_outcome.h"
#include "db/sqlite/write_job.h"

namespace ovx::api {

template <>
struct WriteOutcome<AuthOutcome> {
  // Only a found key has changes; a failed count keeps the stamp, since the key was found.
  static bool keeps_changes(const AuthOutcome& outcome) {
    return std::holds_alternative<AuthCounted>(outcome) ||
           std::holds_alternative<AuthCountFailed>(outcome);
  }
  // Nothing of the job survived, so it reads as a failed lookup.
  static AuthOutcome failed(const ovx::Error& error) { return AuthLookupFailed{error}; }
};

}  // namespace ovx::api
