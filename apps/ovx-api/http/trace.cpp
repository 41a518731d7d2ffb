#include "http/trace.h"

#include <fmt/format.h>

#include "http/response.h"
#include "ovx/log.h"

namespace ovx::api::http {

namespace {

std::string version_text(unsigned version) {
  return fmt::format("HTTP/{}.{}", version / 10, version % 10);
}

}  // namespace

RequestTrace::RequestTrace(const Request& request, std::string_view request_id)
    : request_(request),
      request_id_(request_id),
      start_(std::chrono::steady_clock::now()),
      debug_(log::enabled(log::Level::Debug, kTraceTarget)) {
  if (!debug_) return;
  log::debug(kTraceTarget, "started processing request",
             {{"method", std::string(request.method_string())},
              {"uri", std::string(request.target())},
              {"version", version_text(request.version())},
              {"request_id", std::string(request_id_)}});
}

void RequestTrace::finish(unsigned status) const {
  const bool failed = status >= 500;
  if (!debug_ && !failed) return;
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  const std::string latency =
      fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  if (debug_) {
    log::debug(kTraceTarget, "finished processing request",
               {{"method", std::string(request_.method_string())},
                {"uri", std::string(request_.target())},
                {"latency", latency},
                {"status", std::to_string(status)},
                {"request_id", std::string(request_id_)}});
  }
  if (failed) {
    log::error(kTraceTarget, "response failed",
               {{"classification", fmt::format("Status code: {} {}", status, reason_phrase(status))},
                {"latency", latency},
                {"request_id", std::string(request_id_)}});
  }
}

}  // namespace ovx::api::http
