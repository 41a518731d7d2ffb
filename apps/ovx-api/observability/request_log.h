// What is kept of each answered request: the request metrics (when a metrics listener is
// configured) and the access log line (when the log filter lets it through).
#pragma once

#include "observability/request_metrics.h"
#include "transport/server_monitor.h"

namespace ovx::api::observability {

class RequestLog : public transport::RequestObserver {
 public:
  // `metrics` nullptr: none kept. The access log's levels are read from the log filter once.
  explicit RequestLog(RequestMetrics* metrics);

  // Whether there is anything to keep; when not, the server need not be told at all.
  bool active() const { return metrics_ != nullptr || access_info_ || access_debug_; }

  void request_finished(const transport::FinishedRequest& request) override;

 private:
  RequestMetrics* metrics_;
  bool access_info_;
  bool access_debug_;
};

}  // namespace ovx::api::observability
