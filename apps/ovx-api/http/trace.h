// The request-trace layer: a DEBUG span per request, and an ERROR event for every 5xx.
#pragma once

#include <chrono>
#include <string_view>

#include "http/request_context.h"

namespace ovx::api::http {

inline constexpr std::string_view kTraceTarget = "ovx_api::trace";

class RequestTrace {
 public:
  // Emits "started processing request" when DEBUG is enabled for the trace target. Every
  // line carries `request_id`, which must outlive the trace.
  RequestTrace(const Request& request, std::string_view request_id);

  // Emits "finished processing request" (DEBUG) and, for a status of 500 or above,
  // "response failed" (ERROR).
  void finish(unsigned status) const;

 private:
  const Request& request_;
  std::string_view request_id_;
  std::chrono::steady_clock::time_point start_;
  bool debug_;
};

}  // namespace ovx::api::http
