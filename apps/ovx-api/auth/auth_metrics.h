// Counting refusals of the guards in the request metrics (when they are kept).
#pragma once

#include "api_request.h"
#include "http/request_context.h"
#include "observability/request_metrics.h"

namespace ovx::api {

inline observability::RequestMetrics* request_metrics(const http::RequestContext& ctx) {
  return api(ctx).state.metrics;
}

inline void count_auth_failure(const http::RequestContext& ctx, observability::AuthFailure kind) {
  if (auto* metrics = request_metrics(ctx)) metrics->auth_failure(kind);
}

}  // namespace ovx::api
