// The access log: one line per answered request under its own target, off unless the log
// filter enables it (OVX_LOG=...,ovx_access=info).
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "http/request_context.h"
#include "http/response.h"
#include "ovx/log.h"

namespace ovx::api::observability {

inline constexpr std::string_view kAccessTarget = "ovx_access";

struct AccessRecord {
  const http::RequestContext& ctx;
  const http::Response& response;
  std::chrono::nanoseconds latency;
  std::size_t bytes_in;   // header and body as received
  std::size_t bytes_out;  // head and body as written
  std::string_view client;
};

// The `error` member of a JSON error body ({"error":"code",...}); empty for any other body.
std::string_view error_code_of(const http::Response& response);

// Writes the line at `level`: health probes go at DEBUG so that they do not flood INFO.
void write_access_line(log::Level level, const AccessRecord& record);

}  // namespace ovx::api::observability
