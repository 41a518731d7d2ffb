#include "keyring/operation_log.h"

#include <string>

#include "ovx/log.h"

namespace ovx::api::keyring {

void log_operation(const OperationRecord& r) {
  if (!ovx::log::enabled(ovx::log::Level::Info, kKeyringTarget)) return;
  const std::string dash = "-";
  ovx::log::info(kKeyringTarget, "keyring operation",
                 {{"operation", std::string(operation_name(r.operation))},
                  {"key_id", std::to_string(r.owner)},
                  {"name", r.name.empty() ? dash : std::string(r.name)},
                  {"version", r.version ? std::to_string(*r.version) : dash},
                  {"outcome", r.failure ? std::string(error_code(*r.failure)) : std::string("ok")},
                  {"items", r.items != 0 ? std::to_string(r.items) : dash},
                  {"failed_items", r.items != 0 ? std::to_string(r.failed_items) : dash},
                  {"request_id", std::string(r.request_id)}});
}

}  // namespace ovx::api::keyring
