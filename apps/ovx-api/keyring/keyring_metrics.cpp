#include "keyring/keyring_metrics.h"

#include <fmt/format.h>

namespace ovx::api::keyring {

std::string_view operation_name(KeyringOperation operation) {
  switch (operation) {
    case KeyringOperation::Create: return "create";
    case KeyringOperation::List: return "list";
    case KeyringOperation::Describe: return "describe";
    case KeyringOperation::Rotate: return "rotate";
    case KeyringOperation::Update: return "update";
    case KeyringOperation::Delete: return "delete";
    case KeyringOperation::Encrypt: return "encrypt";
    case KeyringOperation::Decrypt: return "decrypt";
    case KeyringOperation::Rewrap: return "rewrap";
    case KeyringOperation::Datakey: return "datakey";
    case KeyringOperation::Export: return "export";
    case KeyringOperation::AdminList: return "admin_list";
  }
  return "unknown";
}

observability::CounterFamily KeyringMetrics::counter_family() const {
  observability::CounterFamily family{"ovx_keyring_operations_total",
                                      "Keyring operations (batch items one by one), by operation and outcome.",
                                      {}};
  for (std::size_t op = 0; op < kKeyringOperations; ++op) {
    const auto operation = static_cast<KeyringOperation>(op);
    for (std::size_t outcome = 0; outcome < kOutcomes; ++outcome) {
      const std::optional<KeyringErrorKind> failure =
          outcome == 0 ? std::nullopt : std::optional(static_cast<KeyringErrorKind>(outcome - 1));
      const std::uint64_t n = value(operation, failure);
      if (n == 0) continue;
      family.samples.emplace_back(
          fmt::format("operation=\"{}\",outcome=\"{}\"", operation_name(operation),
                      failure ? error_code(*failure) : std::string_view("ok")),
          n);
    }
  }
  return family;
}

}  // namespace ovx::api::keyring
