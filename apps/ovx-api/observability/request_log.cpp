#include "observability/request_log.h"

#include "observability/access_log.h"
#include "ovx/log.h"

namespace ovx::api::observability {

RequestLog::RequestLog(RequestMetrics* metrics)
    : metrics_(metrics),
      access_info_(log::enabled(log::Level::Info, kAccessTarget)),
      access_debug_(log::enabled(log::Level::Debug, kAccessTarget)) {}

void RequestLog::request_finished(const transport::FinishedRequest& request) {
  // Probes of load balancers arrive every few seconds: they are neither counted nor logged
  // at INFO.
  const bool probe = request.ctx.path.starts_with("/health/");
  if (metrics_ != nullptr && !probe) {
    metrics_->record(request.ctx.path, request.response.status, request.latency);
  }
  const bool log = probe ? access_debug_ : access_info_;
  if (!log) return;
  write_access_line(probe ? log::Level::Debug : log::Level::Info,
                    AccessRecord{request.ctx, request.response, request.latency, request.bytes_in,
                                 request.bytes_out, request.client.text()});
}

}  // namespace ovx::api::observability
