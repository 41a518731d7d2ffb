#include "http/cors.h"

namespace ovx::api::http {

namespace {
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";
}

Response cors_preflight() {
  Response r = empty_response(200);
  r.headers.emplace_back("access-control-allow-origin", "*");
  r.headers.emplace_back("access-control-allow-methods", "*");
  r.headers.emplace_back("access-control-allow-headers", "*");
  r.headers.emplace_back("vary", kVary);
  return r;
}

void add_cors_headers(Response& response) {
  response.headers.emplace_back("access-control-allow-origin", "*");
  response.headers.emplace_back("vary", kVary);
}

}  // namespace ovx::api::http
