// The Prometheus text exposition (format 0.0.4) of everything the server measures: requests,
// connections, authentication failures, quota refusals, the memory budget, the worker pool,
// the store's writer, the application's own counters, build and process.
#pragma once

#include <cstdint>

#include <utility>

#include <vector>

#include <string>

#include "db/store_stats.h"
#include "runtime/memory_budget.h"
#include "observability/request_metrics.h"
#include "transport/server_monitor.h"
#include "runtime/worker_pool.h"

namespace ovx::api::observability {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// A counter family the application keeps beyond the server's own figures.
struct CounterFamily {
  std::string name;
  std::string help;
  std::vector<std::pair<std::string, std::uint64_t>> samples;  // labels ("a=\"b\""), value
};

struct MetricsSources {
  const RequestMetrics& requests;
  const transport::ServerMonitor& monitor;
  const StoreStats& store;
  const runtime::MemoryBudget* memory = nullptr;  // nullptr: no memory figures
  const runtime::WorkerPool* workers = nullptr;   // nullptr: no worker-pool figures
  std::vector<CounterFamily> application;  // counters the application keeps (keyring operations)
};

std::string render_metrics(const MetricsSources& sources);

}  // namespace ovx::api::observability
