#include "observability/request_metrics.h"

namespace ovx::api::observability {

RequestMetrics::RequestMetrics(const http::Router& router) : router_(router) {
  auto add_slot = [this](std::string path, http::Group group) {
    RouteSlot slot{std::move(path), group,
                   std::unique_ptr<std::atomic<std::uint64_t>[]>(new std::atomic<std::uint64_t>[kStatusSlots]),
                   std::make_unique<AtomicHistogram>(kLatencyBounds)};
    for (unsigned i = 0; i < kStatusSlots; ++i) slot.by_status[i].store(0, std::memory_order_relaxed);
    routes_.push_back(std::move(slot));
  };
  for (const auto& label : router.route_labels()) add_slot(std::string(label.path), label.group);
  add_slot("unmatched", http::Group::Protected);
}

void RequestMetrics::record(std::string_view path, unsigned status, std::chrono::nanoseconds latency) {
  const std::size_t index = router_.route_index(path).value_or(routes_.size() - 1);
  RouteSlot& slot = routes_[index];
  // Statuses the server never sends would share slot 0 rather than escape the table.
  slot.by_status[status < kStatusSlots ? status : 0].fetch_add(1, std::memory_order_relaxed);
  slot.latency->observe(static_cast<std::uint64_t>(latency.count() < 0 ? 0 : latency.count()));
}

}  // namespace ovx::api::observability
