// PostgreSQL connection URLs as an operator writes them and as the log shows them.
#pragma once

#include <string>
#include <string_view>

#include "ovx/error.h"
#include "ovx/secret.h"

namespace ovx::api {

// The URL with any password replaced by "****": the password of a URI's user information, a
// `password` query parameter, or a `password=` word of a key=value connection string.
std::string mask_database_url(std::string_view url);

// Fails with a message naming the fault when libpq cannot read the URL; the message never
// repeats the URL's password.
ovx::Result<void> check_database_url(const ovx::SecretBytes& url);

}  // namespace ovx::api
