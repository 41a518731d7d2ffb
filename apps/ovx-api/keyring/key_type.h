// The kinds of keys the keyring holds. Stored and shown by their text; each fixes the size of
// its material. Asymmetric kinds join here with their own sizes.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace ovx::api::keyring {

enum class KeyType {
  Xaes256Gcm,  // "xaes-256-gcm": 32 random bytes
};

inline constexpr KeyType kDefaultKeyType = KeyType::Xaes256Gcm;

std::optional<KeyType> key_type_from_text(std::string_view text);
std::string_view key_type_text(KeyType type);
std::size_t material_size(KeyType type);

}  // namespace ovx::api::keyring
