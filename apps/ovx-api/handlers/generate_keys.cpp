// POST /keys/generate: a fresh ML-KEM-768 key pair, returned once and kept nowhere.
#include <fmt/format.h>

#include "handlers/handler_support.h"
#include "handlers/handlers.h"
#include "http/json_body.h"
#include "http/json_writer.h"
#include "ovx/crypto/kyber_kem.h"
#include "ovx/encoding/base64.h"
#include "ovx/log.h"

namespace ovx::api {

namespace {

// The two key types differ only in the label of the answer.
std::optional<std::string_view> algorithm_for(std::string_view key_type) {
  if (key_type == "hybrid") return "ML-KEM-768/X25519";
  if (key_type == "ml-kem") return "ML-KEM-768 (NIST FIPS 203)";
  return std::nullopt;
}

}  // namespace

HandlerResult generate_keys(http::RequestContext& ctx, const AuthInfo& auth) {
  std::optional<std::string_view> requested;
  const http::JsonStringField fields[] = {{"key_type", false, &requested}};
  if (auto refusal = co_await http::read_json_body(ctx, "GenerateKeysRequest", fields)) co_return *refusal;

  const std::string_view key_type = requested.value_or("hybrid");
  log::info(kHandlersTarget, "Generating keys",
            {{"key", auth.key_prefix},
             {"key_type", std::string(key_type)},
             {"request_id", std::string(ctx.request_id)}});

  const std::optional<std::string_view> algorithm = algorithm_for(key_type);
  if (!algorithm) {
    co_return http::json_error(
        400, "invalid_key_type",
        fmt::format("Unknown key type '{}'. Use 'hybrid' or 'ml-kem'", key_type));
  }
  auto pair = kyber_kem::keygen();
  if (!pair) {
    co_return http::json_error(500, "keygen_failed", "ML-KEM keygen error: " + pair.error().describe());
  }

  http::JsonWriter w(2048);
  w.begin_object();
  w.key("public_key");
  base64::encode_into(pair->public_key, w.raw_string(base64::encoded_length(pair->public_key.size())));
  w.key("secret_key");
  base64::encode_into(pair->secret_key, w.raw_string(base64::encoded_length(pair->secret_key.size())));
  w.member("key_type", key_type)
      .member("algorithm", *algorithm)
      .member("public_key_bytes", static_cast<std::uint64_t>(pair->public_key.size()))
      .end_object();
  co_return http::json_response(200, w.take());
}

}  // namespace ovx::api
