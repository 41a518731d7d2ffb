#include "keyring/key_type.h"

namespace ovx::api::keyring {

std::optional<KeyType> key_type_from_text(std::string_view text) {
  if (text == "xaes-256-gcm") return KeyType::Xaes256Gcm;
  return std::nullopt;
}

std::string_view key_type_text(KeyType type) {
  switch (type) {
    case KeyType::Xaes256Gcm: return "xaes-256-gcm";
  }
  return "xaes-256-gcm";
}

std::size_t material_size(KeyType type) {
  switch (type) {
    case KeyType::Xaes256Gcm: return 32;
  }
  return 32;
}

}  // namespace ovx::api::keyring
