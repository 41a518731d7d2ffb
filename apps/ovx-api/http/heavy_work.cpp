#include "http/heavy_work.h"

#include "ovx/log.h"

namespace ovx::api::http {

boost::asio::awaitable<std::optional<Response>> reserve_memory(RequestContext& ctx,
                                                               std::size_t bytes) {
  if (ctx.memory == nullptr) co_return std::nullopt;
  const bool room = co_await ctx.memory->grow(bytes);
  if (room) co_return std::nullopt;
  co_return memory_busy_response();
}

Response abandoned_work(const RequestContext& ctx, runtime::WorkerPool* pool, std::string_view stage) {
  if (pool != nullptr) pool->note_abandoned();
  log::debug("ovx_api::handlers", "work abandoned: the client has gone",
             {{"stage", std::string(stage)}, {"request_id", std::string(ctx.request_id)}});
  return empty_response(kClientGoneStatus);
}

}  // namespace ovx::api::http
