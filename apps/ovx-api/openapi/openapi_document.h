// The service's OpenAPI description: openapi.json beside this header, compiled in at build time
// so that the server answers with exactly the file that the linter checked.
#pragma once

#include <string_view>

namespace ovx::api {

std::string_view openapi_document();

}  // namespace ovx::api
