#include "observability/exposition.h"

#include <fmt/format.h>

#include "observability/process_stats.h"
#include "ovx/version.h"


namespace ovx::api::observability {
namespace {

constexpr std::array<std::string_view, 3> kGroupNames{"public", "protected", "admin"};

std::string label_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

class Writer {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
  template <typename T>
  void sample(std::string_view name, std::string_view labels, T value) {
    if (labels.empty()) {
      fmt::format_to(std::back_inserter(out_), "{} {}\n", name, value);
    } else {
      fmt::format_to(std::back_inserter(out_), "{}{{{}}} {}\n", name, labels, value);
    }
  }
  // Bounds and sum are divided by `scale` (1e9 turns nanoseconds into seconds).
  void histogram(std::string_view name, std::string_view labels, const AtomicHistogram& h,
                 double scale) {
    const AtomicHistogram::Snapshot s = h.snapshot();
    const std::string prefix = labels.empty() ? std::string() : std::string(labels) + ",";
    const auto bounds = h.bounds();
    for (std::size_t i = 0; i < bounds.size(); ++i) {
      fmt::format_to(std::back_inserter(out_), "{}_bucket{{{}le=\"{}\"}} {}\n", name, prefix,
                     static_cast<double>(bounds[i]) / scale, s.cumulative[i]);
    }
    fmt::format_to(std::back_inserter(out_), "{}_bucket{{{}le=\"+Inf\"}} {}\n", name, prefix, s.count());
    sample(std::string(name) + "_sum", labels, static_cast<double>(s.sum) / scale);
    sample(std::string(name) + "_count", labels, s.count());
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

void render_requests(Writer& w, const RequestMetrics& requests) {
  w.family("ovx_http_requests_total", "counter",
           "Requests answered, by route group, route and status (health probes excluded).");
  for (const auto& route : requests.routes()) {
    const std::string labels =
        fmt::format("group=\"{}\",route=\"{}\"", kGroupNames[static_cast<std::size_t>(route.group)],
                    label_value(route.path));
    for (unsigned status = 0; status < RequestMetrics::kStatusSlots; ++status) {
      const std::uint64_t n = route.by_status[status].load(std::memory_order_relaxed);
      if (n != 0) w.sample("ovx_http_requests_total", fmt::format("{},status=\"{}\"", labels, status), n);
    }
  }
  w.family("ovx_http_request_duration_seconds", "histogram",
           "Time from a complete request header to the answer written, by route.");
  for (const auto& route : requests.routes()) {
    if (route.latency->snapshot().count() == 0) continue;
    w.histogram("ovx_http_request_duration_seconds",
                fmt::format("route=\"{}\"", label_value(route.path)), *route.latency, 1e9);
  }
  w.family("ovx_auth_failures_total", "counter", "Requests refused by a guard, by kind.");
  for (std::size_t kind = 0; kind < kAuthFailureNames.size(); ++kind) {
    w.sample("ovx_auth_failures_total", fmt::format("kind=\"{}\"", kAuthFailureNames[kind]),
             requests.auth_failures(static_cast<AuthFailure>(kind)));
  }
  w.family("ovx_quota_refusals_total", "counter", "Requests refused for a key's daily quota.");
  w.sample("ovx_quota_refusals_total", "", requests.quota_refusals());
}

void render_store(Writer& w, const StoreStats& store) {
  w.family("ovx_store_batches_total", "counter", "Batches of write jobs taken by the store's writer.");
  w.sample("ovx_store_batches_total", "", store.batches.load(std::memory_order_relaxed));
  w.family("ovx_store_failed_commits_total", "counter", "Write transactions that did not commit.");
  w.sample("ovx_store_failed_commits_total", "", store.failed_commits.load(std::memory_order_relaxed));
  w.family("ovx_store_batch_size", "histogram", "Write jobs per batch.");
  w.histogram("ovx_store_batch_size", "", store.batch_size, 1);
  w.family("ovx_store_commit_duration_seconds", "histogram",
           "Time from BEGIN to COMMIT of one write transaction.");
  w.histogram("ovx_store_commit_duration_seconds", "", store.commit_ns, 1e9);
}

void render_counter_family(Writer& w, const CounterFamily& family) {
  w.family(family.name, "counter", family.help);
  for (const auto& [labels, value] : family.samples) w.sample(family.name, labels, value);
}

void render_process(Writer& w) {
  const auto process = read_process_stats();
  if (!process) return;
  w.family("process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.");
  w.sample("process_cpu_seconds_total", "", process->cpu_seconds);
  w.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  w.sample("process_resident_memory_bytes", "", process->resident_bytes);
  w.family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
  w.sample("process_virtual_memory_bytes", "", process->virtual_bytes);
  w.family("process_open_fds", "gauge", "Number of open file descriptors.");
  w.sample("process_open_fds", "", process->open_fds);
  w.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
  w.sample("process_max_fds", "", process->max_fds);
  w.family("process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch in seconds.");
  w.sample("process_start_time_seconds", "", process->start_time_seconds);
}

}  // namespace

std::string render_metrics(const MetricsSources& sources) {
  Writer w;
  w.family("ovx_build_info", "gauge", "The running build; the value is always 1.");
  w.sample("ovx_build_info", fmt::format("version=\"{}\"", OVX_VERSION), 1);
  render_requests(w, sources.requests);
  w.family("ovx_http_open_connections", "gauge", "Client connections open on the API listener.");
  w.sample("ovx_http_open_connections", "", sources.monitor.open_connections());
  if (const runtime::MemoryBudget* memory = sources.memory) {
    w.family("ovx_memory_budget_bytes", "gauge", "Bytes of bodies, buffers and answers the server may hold at once.");
    w.sample("ovx_memory_budget_bytes", "", memory->capacity());
    w.family("ovx_memory_in_flight_bytes", "gauge", "Bytes of bodies, buffers and answers held by requests now.");
    w.sample("ovx_memory_in_flight_bytes", "", memory->in_use());
    w.family("ovx_memory_refusals_total", "counter", "Requests answered 503 for want of room in the memory budget.");
    w.sample("ovx_memory_refusals_total", "", memory->refusals());
  }
  if (const runtime::WorkerPool* workers = sources.workers) {
    w.family("ovx_worker_jobs", "gauge", "Heavy requests waiting for or running on the worker pool.");
    w.sample("ovx_worker_jobs", "state=\"queued\"", workers->queued());
    w.sample("ovx_worker_jobs", "state=\"running\"", workers->running());
    w.family("ovx_worker_abandoned_total", "counter", "Heavy work dropped because its client had gone.");
    w.sample("ovx_worker_abandoned_total", "", workers->abandoned());
  }
  render_store(w, sources.store);
  for (const CounterFamily& family : sources.application) render_counter_family(w, family);
  render_process(w);
  return w.take();
}

}  // namespace ovx::api::observability
