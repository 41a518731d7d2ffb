// The Prometheus text exposition (format 0.0.4) of everything the server measures: requests,
// connections, authentication failures, quota refusals, the store's writer, build and process.
#pragma once

#include <string>

#include "db/store_stats.h"
#include "http/request_metrics.h"
#include "http/server_monitor.h"

namespace ovx::api {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

struct MetricsSources {
  const http::RequestMetrics& requests;
  const http::ServerMonitor& monitor;
  const StoreStats& store;
};

std::string render_metrics(const MetricsSources& sources);

}  // namespace ovx::api
