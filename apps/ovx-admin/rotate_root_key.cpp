#include "rotate_root_key.h"

#include <openssl/crypto.h>

#include "ovx/encoding/base64.h"

namespace ovx::admin {
namespace {

using api::keyring::RootKey;
using api::keyring::WrapLabel;

// Versions read and rewritten at a time: memory stays small however large the keyring.
constexpr std::size_t kPage = 500;

ovx::Result<RotationReport> rewrap_all(AdminStore& store, const RootKey& current, const RootKey& next) {
  auto stored = store.root_check();
  if (!stored) return stored.error();
  if (!stored.value()) return ovx::Error("the store holds no keyring root key yet: nothing to rotate");
  const std::string& check = *stored.value();
  if (check.size() != current.check_value().size() ||
      CRYPTO_memcmp(check.data(), current.check_value().data(), check.size()) != 0) {
    return ovx::Error("the configured root key is not the one the keyring's keys are wrapped under");
  }
  RotationReport report;
  std::int64_t after_key = 0;
  std::int64_t after_version = 0;
  for (;;) {
    auto page = store.versions_after(after_key, after_version, kPage);
    if (!page) return page.error();
    for (const StoredVersion& v : page.value()) {
      const WrapLabel label{v.owner, v.name, v.type, static_cast<std::uint32_t>(v.version)};
      const auto where = [&v](const std::string& what) {
        return ovx::Error(what + " (key " + std::to_string(v.key_id) + ", version " +
                          std::to_string(v.version) + ")");
      };
      auto wrapped = ovx::base64::decode(v.material);
      if (!wrapped) return where("stored material is not Base64");
      auto material = current.unwrap(label, wrapped.value());
      if (!material) return where("stored material does not unwrap under the current root key");
      auto rewrapped = next.wrap(label, material.value());
      if (!rewrapped) return where("wrapping under the new root key failed: " + rewrapped.error().describe());
      if (auto r = store.set_material(v.key_id, v.version, ovx::base64::encode(rewrapped.value())); !r) {
        return r.error();
      }
      if (v.key_id != after_key) ++report.keys;
      ++report.versions;
      after_key = v.key_id;
      after_version = v.version;
    }
    if (page->size() < kPage) break;
  }
  if (auto r = store.set_root_check(next.check_value()); !r) return r.error();
  return report;
}

}  // namespace

ovx::Result<RotationReport> rotate_root_key(AdminStore& store, const RootKey& current, const RootKey& next) {
  if (auto begun = store.begin(); !begun) return ovx::Error("starting the transaction failed", begun.error());
  auto report = rewrap_all(store, current, next);
  if (!report) {
    store.rollback();
    return report.error();
  }
  if (auto committed = store.commit(); !committed) {
    store.rollback();
    return ovx::Error("committing failed", committed.error());
  }
  return report;
}

}  // namespace ovx::admin
