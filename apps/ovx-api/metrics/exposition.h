// The Prometheus text exposition (format 0.0.4) of everything the server measures: requests,
// connections, authentication failures, quota refusals, the memory budget, the worker pool,
// the store's writer, keyring operations, build and process.
#pragma once

#include <string>

#include "db/store_stats.h"
#include "http/memory_budget.h"
#include "http/request_metrics.h"
#include "http/server_monitor.h"
#include "http/worker_pool.h"
#include "keyring/keyring_metrics.h"

namespace ovx::api {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

struct MetricsSources {
  const http::RequestMetrics& requests;
  const http::ServerMonitor& monitor;
  const StoreStats& store;
  const http::MemoryBudget* memory = nullptr;  // nullptr: no memory figures
  const http::WorkerPool* workers = nullptr;   // nullptr: no worker-pool figures
  const keyring::KeyringMetrics* keyring = nullptr;  // nullptr: no keyring on this server
};

std::string render_metrics(const MetricsSources& sources);

}  // namespace ovx::api
