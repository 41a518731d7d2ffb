// The CORS layer: any origin, answered preflights, and `vary` on everything.
#pragma once

#include "http/response.h"

namespace ovx::api::http {

// The answer to every OPTIONS request, on any path, before any guard.
Response cors_preflight();

// Adds the headers every other answer carries.
void add_cors_headers(Response& response);

}  // namespace ovx::api::http
