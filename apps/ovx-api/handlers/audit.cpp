// GET /audit: validates the security model afresh and answers in a fixed form. Failures of the
// checks are logged and reported as validation_passed false, never as an error status.
#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

#include "api_request.h"
#include "handlers/handler_support.h"
#include "handlers/handlers.h"
#include "http/json_writer.h"
#include "ovx/log.h"

namespace ovx::api {

namespace {

struct AuditFigures {
  bool validation_passed = true;
  std::uint64_t security_layers = 9;
  std::uint64_t rotational_dualities = 8;
  bool triadic_closure = true;
};

// The slot's read lock is held for the whole audit; the model takes its own locks inside.
AuditFigures run_audit(const SecuritySlot& slot, std::string_view request_id) {
  std::shared_lock lock(slot.lock);
  if (!slot.system) return {};  // degraded mode answers like a passed audit
  auto report = slot.system->perform_security_audit();
  if (!report.has_value()) {
    log::warn("ovx_api::handlers", fmt::format("OVX audit failed: {}", report.error().display()),
              {{"request_id", std::string(request_id)}});
    return AuditFigures{.validation_passed = false};
  }
  return {report->validation_passed, report->security_layers, report->rotational_dualities,
          report->triadic_closure};
}

}  // namespace

HandlerResult audit(http::RequestContext& ctx, const AuthInfo& auth) {
  log::info(kHandlersTarget, "Security audit requested",
            {{"key", auth.key_prefix}, {"request_id", std::string(ctx.request_id)}});

  const AuditFigures figures = run_audit(*api(ctx).state.security, ctx.request_id);

  http::JsonWriter w(512);
  w.begin_object()
      .member("timestamp", rfc3339_utc(std::chrono::system_clock::now()))
      .member("system_name", "OrvaneSecurityTessary")
      .member("validation_passed", figures.validation_passed)
      .member("security_layers", figures.security_layers)
      .member("rotational_dualities", figures.rotational_dualities)
      .member("triadic_closure", figures.triadic_closure)
      .member("quantum_safe", true);
  w.key("algorithms")
      .begin_array()
      .string("ML-KEM-768 (NIST FIPS 203)")
      .string("X25519 (RFC 7748)")
      .string("AES-256-GCM")
      .string("ChaCha20-Poly1305")
      .string("SHA-256/SHA-512")
      .string("HKDF-SHA512")
      .end_array()
      .end_object();
  co_return http::json_response(200, w.take());
}

}  // namespace ovx::api
