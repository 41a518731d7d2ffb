#include "keyring/key_name.h"

namespace ovx::api::keyring {
namespace {

bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

bool is_valid_key_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxKeyNameLength || !lower_or_digit(name[0])) return false;
  for (const char c : name.substr(1)) {
    if (!lower_or_digit(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

}  // namespace ovx::api::keyring
