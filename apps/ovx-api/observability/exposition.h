// The Prometheus text exposition (format 0.0.4) of everything the server measures: requests,
// connections, authentication failures, quota refusals, the memory budget, the worker pool,
// the store's writer, build and process.
#pragma once

#include <string>

#include "db/store_stats.h"
#include "runtime/memory_budget.h"
#include "observability/request_metrics.h"
#include "transport/server_monitor.h"
#include "runtime/worker_pool.h"

namespace ovx::api::observability {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

struct MetricsSources {
  const RequestMetrics& requests;
  const transport::ServerMonitor& monitor;
  const StoreStats& store;
  const runtime::MemoryBudget* memory = nullptr;  // nullptr: no memory figures
  const runtime::WorkerPool* workers = nullptr;   // nullptr: no worker-pool figures
};

std::string render_metrics(const MetricsSources& sources);

}  // namespace ovx::api::observability
