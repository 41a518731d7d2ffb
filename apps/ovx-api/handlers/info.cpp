#include "handlers/handlers.h"

#include "auth/tier_limits.h"
#include "db/api_tier.h"
#include "http/json_writer.h"
#include "openapi/openapi_document.h"
#include "ovx/version.h"

namespace ovx::api {

namespace {

std::string status_body() {
  http::JsonWriter w;
  w.begin_object()
      .member("status", "healthy")
      .member("version", OVX_VERSION)
      .member("uptime_seconds", 0u)
      .member("ovx_system", "OrvaneSecurityTessary v0.1.0")
      .end_object();
  return w.take();
}

// Members are written in ascending byte order of their keys.
std::string docs_body() {
  http::JsonWriter w;
  w.begin_object();
  w.key("authentication")
      .begin_object()
      .member("alt_header", "Authorization: Bearer <key>")
      .member("header", "x-api-key")
      .member("key_format", "ovx_live_xxxxx or ovx_test_xxxxx")
      .member("type", "API Key")
      .end_object();
  w.member("description",
           "Quantum-safe cryptographic API \u2014 ML-KEM-768 + X25519 hybrid key exchange, "
           "AES-256-GCM encryption, 9-level Tessary security");
  w.key("endpoints")
      .begin_object()
      .member("GET  /admin/keys", "List all API keys (master key required)")
      .member("GET  /audit", "Security audit report")
      .member("GET  /docs", "This documentation")
      .member("GET  /status", "Health check")
      .member("POST /admin/keys", "Create new API key (master key required)")
      .member("POST /decrypt", "Decrypt data")
      .member("POST /encrypt", "Encrypt data (binary/qubit/qutrit layers)")
      .member("POST /keys/generate", "Generate quantum-safe key pairs")
      .end_object();
  w.member("name", "OVX Quantum Security API");
  w.key("tiers").begin_object();
  for (ApiTier tier : {ApiTier::Enterprise, ApiTier::Free, ApiTier::Pro}) {  // by name
    const TierLimits& limits = tier_limits(tier);
    w.key(tier.as_str()).begin_object();
    if (limits.daily == 0) {
      w.member("daily_limit", "unlimited");
    } else {
      w.member("daily_limit", limits.daily);
    }
    w.member("rpm", limits.rpm).end_object();
  }
  w.end_object();
  w.member("version", OVX_VERSION);
  w.end_object();
  return w.take();
}

}  // namespace

boost::asio::awaitable<http::Response> status(http::RequestContext&) {
  static const std::string body = status_body();
  co_return http::json_response(200, body);
}

boost::asio::awaitable<http::Response> docs(http::RequestContext&) {
  static const std::string body = docs_body();
  co_return http::json_response(200, body);
}

boost::asio::awaitable<http::Response> openapi(http::RequestContext&) {
  co_return http::json_response(200, std::string(openapi_document()));
}

}  // namespace ovx::api
