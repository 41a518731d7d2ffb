#include "keyring/keyring_setup.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <filesystem>
#include <fmt/format.h>

#include "ovx/log.h"

namespace ovx::api::keyring {
namespace {

constexpr std::string_view kTarget = "ovx_api";

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

bool same_check(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string default_root_key_path(const std::string& database_path) {
  const std::filesystem::path dir = std::filesystem::path(database_path).parent_path();
  return (dir / kDefaultRootKeyName).string();
}

ovx::Result<std::optional<RootKey>> load_configured_root_key(const ApiConfig& config) {
  std::string path = config.keyring.root_key_file;
  if (path.empty()) {
    if (!config.database.url.empty()) return std::optional<RootKey>();
    path = default_root_key_path(config.database.path);
  }
  auto root = RootKey::load(path);
  if (!root) return root.error();
  return std::optional<RootKey>(std::move(root).value());
}

ovx::Result<std::shared_ptr<const Keyring>> start_keyring(const ApiConfig& config,
                                                          std::shared_ptr<const KeyringStore> store) {
  if (!store) return std::shared_ptr<const Keyring>();
  const bool configured = !config.keyring.root_key_file.empty();
  if (!configured && !config.database.url.empty()) {
    ovx::log::debug(kTarget, "keyring off: with PostgreSQL every server needs the same root key "
                             "([keyring] root_key_file or OVX_ROOT_KEY_FILE)");
    return std::shared_ptr<const Keyring>();
  }
  if (auto tables = store->prepare_tables(); !tables) return ovx::Error("keyring", tables.error());
  const KeyringSettings settings{config.keyring.cache_versions};
  const std::string path =
      configured ? config.keyring.root_key_file : default_root_key_path(config.database.path);

  if (!configured && !exists(path)) {
    auto stored = store->has_root_check();
    if (!stored.has_value()) return ovx::Error("keyring", stored.error());
    if (stored.value()) {
      return ovx::Error(fmt::format(
          "the keyring's keys are wrapped under a root key, but {} is missing: restore it from "
          "its backup (or configure [keyring] root_key_file)",
          path));
    }
    // Nothing is written until the first key is created, so a server that never uses the
    // keyring leaves no root key behind.
    return std::shared_ptr<const Keyring>(
        std::make_shared<Keyring>(std::move(store), std::nullopt, path, settings));
  }

  auto root = RootKey::load(path);
  if (!root) return root.error();
  auto stored = store->claim_root_check(root->check_value());
  if (!stored) return ovx::Error("keyring: reading the root key's check value failed", stored.error());
  if (!same_check(stored.value(), root->check_value())) {
    return ovx::Error(fmt::format(
        "the root key in {} is not the one the keyring's keys are wrapped under (its check "
        "value differs from the stored one); start with that root key, or after "
        "`ovx-admin rotate-root-key` with the new one",
        path));
  }
  ovx::log::info(kTarget, "\U0001F510 Keyring ready", {{"root_key_file", path}});
  return std::shared_ptr<const Keyring>(
      std::make_shared<Keyring>(std::move(store), std::move(root).value(), std::string(), settings));
}

}  // namespace ovx::api::keyring
