// Counting refusals of the guards in the request metrics (when they are kept).
#pragma once

#include "app_state.h"
#include "http/request_context.h"
#include "http/request_metrics.h"
#include "http/server_monitor.h"

namespace ovx::api {

inline http::RequestMetrics* request_metrics(const http::RequestContext& ctx) {
  return ctx.state.monitor != nullptr ? ctx.state.monitor->metrics() : nullptr;
}

inline void count_auth_failure(const http::RequestContext& ctx, http::AuthFailure kind) {
  if (auto* metrics = request_metrics(ctx)) metrics->auth_failure(kind);
}

}  // namespace ovx::api
