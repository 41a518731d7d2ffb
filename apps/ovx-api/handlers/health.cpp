// Health probes for load balancers and service managers: cheap, public, never counted.
#include <chrono>

#include "api_request.h"
#include "handlers/handlers.h"

namespace ovx::api {

namespace {

// How long the store may take over its trivial query before the server counts as not ready.
constexpr std::chrono::milliseconds kStoreDeadline{1000};

}  // namespace

HandlerResult health_live(http::RequestContext&) {
  co_return http::json_response(200, R"({"status":"live"})");
}

HandlerResult health_ready(http::RequestContext& ctx) {
  const std::atomic<bool>* stopping = api(ctx).state.stopping;
  if (stopping != nullptr && stopping->load(std::memory_order_relaxed)) {
    co_return http::json_error(503, "not_ready", "the server is stopping");
  }
  const ovx::Result<void> store = co_await api(ctx).state.db->check_ready(kStoreDeadline);
  if (!store) {
    co_return http::json_error(503, "not_ready", "the key store does not answer: " + store.error().describe());
  }
  co_return http::json_response(200, R"({"status":"ready"})");
}

}  // namespace ovx::api
