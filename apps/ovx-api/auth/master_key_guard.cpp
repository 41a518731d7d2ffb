#include "auth/master_key_guard.h"

#include <openssl/crypto.h>

#include "api_request.h"
#include "auth/auth_metrics.h"
#include "ovx/ascii.h"
#include "ovx/crypto/sha256.h"

namespace ovx::api {

bool master_key_matches(std::string_view configured, std::optional<std::string_view> presented) {
  if (configured.empty() || !presented || !ovx::is_visible_ascii(*presented)) return false;
  // Digests of equal length, so the comparison's time says nothing about the lengths.
  const sha256::Digest expected = sha256::digest(configured);
  const sha256::Digest actual = sha256::digest(*presented);
  return CRYPTO_memcmp(expected.data(), actual.data(), expected.size()) == 0;
}

boost::asio::awaitable<std::optional<http::Response>> require_master_key(http::RequestContext& ctx) {
  std::optional<std::string_view> presented;
  if (auto it = ctx.request.find("x-master-key"); it != ctx.request.end()) presented = it->value();
  const auto& configured = api(ctx).state.config.auth.master_key;
  const std::string_view configured_text(reinterpret_cast<const char*>(configured.data()),
                                         configured.size());
  if (master_key_matches(configured_text, presented)) co_return std::nullopt;
  count_auth_failure(ctx, observability::AuthFailure::MasterKey);
  co_return http::json_error(403, "forbidden", "Master key required for admin operations");
}

}  // namespace ovx::api
