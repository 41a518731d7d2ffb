#include "keyring/keyring_metrics.h"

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

}  // namespace ovx::api::keyring
