#include "observability/access_log.h"

#include <fmt/format.h>

namespace ovx::api::observability {

std::string_view error_code_of(const http::Response& response) {
  // json_error writes the code first, so the prefix is all there is to look at.
  constexpr std::string_view kPrefix = "{\"error\":\"";
  if (response.status < 400 || !response.content_type.starts_with("application/json")) return {};
  const std::string_view body = response.body;
  if (!body.starts_with(kPrefix)) return {};
  const std::string_view rest = body.substr(kPrefix.size());
  const auto end = rest.find_first_of("\"\\");
  if (end == std::string_view::npos || rest[end] != '"') return {};
  return rest.substr(0, end);
}

void write_access_line(log::Level level, const AccessRecord& record) {
  const auto& request = record.ctx.request;
  const std::string key_id =
      record.ctx.caller_id != 0 ? std::to_string(record.ctx.caller_id) : std::string("-");
  const std::string_view error = error_code_of(record.response);
  log::write(level, kAccessTarget, "request",
             {{"method", std::string(request.method_string())},
              {"path", std::string(record.ctx.path)},
              {"status", std::to_string(record.response.status)},
              {"error", error.empty() ? std::string("-") : std::string(error)},
              {"key_id", key_id},
              {"latency_ms", fmt::format("{:.3f}", std::chrono::duration<double, std::milli>(record.latency).count())},
              {"bytes_in", std::to_string(record.bytes_in)},
              {"bytes_out", std::to_string(record.bytes_out)},
              {"client", std::string(record.client)},
              {"request_id", std::string(record.ctx.request_id)}});
}

}  // namespace ovx::api::observability
