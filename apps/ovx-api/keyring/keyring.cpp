#include "keyring/keyring.h"

#include "auth/tier_limits.h"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <variant>

#include "keyring/key_name.h"
#include "ovx/encoding/base64.h"
#include "ovx/log.h"
#include "ovx/os_random.h"

namespace ovx::api::keyring {
namespace {

constexpr std::string_view kTarget = "ovx_api";

// Rotations of one key that lost the race to other servers' (this server's take turns), before
// giving up; each lost attempt means another rotation succeeded, so this only ends a flood.
constexpr int kRotationAttempts = 64;

KeyringError store_failed(const ovx::Error& error) {
  return {KeyringErrorKind::StoreFailed, "Keyring store error: " + error.describe()};
}

KeyringError invalid_name() {
  return {KeyringErrorKind::InvalidKeyName,
          "Key names are 1 to 64 characters: a-z or 0-9 first, then a-z, 0-9, '_', '.' or '-'"};
}

KeyringError root_changed() {
  return {KeyringErrorKind::StoreFailed,
          "The keyring's root key was rotated after this server started; restart it with the "
          "new root key"};
}

WrapLabel label_of(const NamedKeyRow& row, std::int64_t version) {
  return WrapLabel{row.owner, row.name, row.type, static_cast<std::uint32_t>(version)};
}

}  // namespace

Keyring::Keyring(std::shared_ptr<const KeyringStore> store, std::optional<RootKey> root,
                 std::string pending_root_file, KeyringSettings settings)
    : store_(std::move(store)),
      pending_root_file_(std::move(pending_root_file)),
      cache_(std::make_unique<KeyCache>(settings.cache_versions)),
      metrics_(std::make_unique<KeyringMetrics>()),
      rotation_turns_(std::make_unique<RotationTurns>()) {
  if (root) root_ = std::make_shared<const RootKey>(std::move(*root));
}

KeyringResult<std::shared_ptr<const RootKey>> Keyring::root_key(bool make) const {
  MutexLock lock(root_mutex_);
  if (root_) return root_;
  if (!make || pending_root_file_.empty()) {
    return KeyringError{KeyringErrorKind::Internal, "The keyring has no root key"};
  }
  // Once, on the first creation of a key: the file, then the check value beside the keys.
  auto created = RootKey::create(pending_root_file_);
  if (!created) {
    ovx::log::error(kTarget, "the keyring's root key could not be created",
                    {{"error", created.error().describe()}});
    return KeyringError{KeyringErrorKind::Internal, "The keyring's root key could not be created"};
  }
  auto stored = store_->claim_root_check(created->check_value());
  if (!stored || stored.value() != created->check_value()) {
    ::unlink(pending_root_file_.c_str());
    return store_failed(stored ? ovx::Error("another root key was stored meanwhile") : stored.error());
  }
  ovx::log::warn(kTarget,
                 "created the keyring's root key; back it up apart from the database: without it no "
                 "named key can be used, and with it and the database all of them can",
                 {{"root_key_file", pending_root_file_}});
  root_ = std::make_shared<const RootKey>(std::move(created).value());
  return root_;
}

KeyringResult<SecretBytes> Keyring::unwrap(const NamedKeyRow& row, std::int64_t version,
                                           const std::string& wrapped) const {
  auto root = root_key(false);
  if (!root) return root.error();
  auto bytes = ovx::base64::decode(wrapped);
  if (!bytes) return store_failed(ovx::Error("stored key material is not Base64"));
  auto material = root.value()->unwrap(label_of(row, version), bytes.value());
  if (!material) return store_failed(material.error());
  return std::move(material).value();
}

KeyringResult<std::string> Keyring::new_wrapped_material(const RootKey& root, const NamedKeyRow& row,
                                                         std::int64_t version) {
  const auto spec = parse_stored_type(row.type);
  if (!spec) return store_failed(ovx::Error("stored key type " + row.type + " is unknown"));
  // Every kind's material is uniform random bytes: the HPKE kinds hold their KEM's seed.
  SecretBytes material(material_size(spec->type));
  if (!ovx::fill_os_random(material)) {
    return KeyringError{KeyringErrorKind::Internal, "The random source failed"};
  }
  auto wrapped = root.wrap(label_of(row, version), material);
  if (!wrapped) return KeyringError{KeyringErrorKind::Internal, "Wrapping failed: " + wrapped.error().describe()};
  return ovx::base64::encode(wrapped.value());
}

boost::asio::awaitable<KeyringResult<NamedKeyRow>> Keyring::create(std::int64_t owner, ApiTier tier,
                                                                   KeySpec spec,
                                                                   std::optional<AuditEvent> audit) const {
  if (!is_valid_key_name(spec.name)) co_return invalid_name();
  auto root = root_key(true);
  if (!root) co_return root.error();
  NamedKeyRow label;
  label.owner = owner;
  label.name = spec.name;
  label.type = stored_type(KeyTypeSpec{spec.type, spec.aead});
  auto material = new_wrapped_material(*root.value(), label, 1);
  if (!material) co_return material.error();
  const std::uint32_t limit = named_key_limit(tier);
  // Built apart from the co_await: g++ 12 copies a braced temporary in a co_await expression
  // byte for byte, leaving its strings pointing into the coroutine frame.
  NewNamedKey key{owner, spec.name, label.type, spec.exportable, spec.deletion_allowed,
                  std::move(material).value()};
  if (audit) audit->key_version = 1;
  auto created = co_await store_->create_key(std::move(key), limit, root.value()->check_value(),
                                             std::move(audit));
  if (!created) co_return store_failed(created.error());
  if (std::holds_alternative<KeyNameTaken>(*created)) {
    co_return KeyringError{KeyringErrorKind::KeyExists, "A key named " + spec.name + " exists already"};
  }
  if (std::holds_alternative<KeyLimitReached>(*created)) {
    co_return KeyringError{KeyringErrorKind::KeyringLimit,
                           fmt::format("The {} tier holds at most {} named keys", tier.as_str(), limit)};
  }
  if (std::holds_alternative<RootKeyChanged>(*created)) co_return root_changed();
  co_return std::get<NamedKeyRow>(std::move(*created));
}

boost::asio::awaitable<KeyringResult<std::vector<NamedKeyRow>>> Keyring::list(
    std::int64_t owner, std::string after, std::size_t limit) const {
  auto keys = co_await store_->list_keys(owner, std::move(after), limit);
  if (!keys) co_return store_failed(keys.error());
  co_return std::move(keys).value();
}

boost::asio::awaitable<KeyringResult<KeyDescription>> Keyring::describe(std::int64_t owner,
                                                                        std::string name) const {
  if (!is_valid_key_name(name)) co_return invalid_name();
  auto found = co_await store_->find_key(owner, std::move(name));
  if (!found) co_return store_failed(found.error());
  if (!found.value()) co_return key_not_found();
  std::vector<std::int64_t> every;  // (g++ 12 mishandles braced temporaries in co_await)
  auto versions = co_await store_->key_versions(found.value()->key.id, std::move(every), false);
  if (!versions) co_return store_failed(versions.error());
  co_return KeyDescription{std::move(found.value()->key), std::move(versions).value()};
}

boost::asio::awaitable<KeyringResult<NamedKeyRow>> Keyring::rotate(std::int64_t owner,
                                                                   std::string name,
                                                                   std::optional<AuditEvent> audit) const {
  if (!is_valid_key_name(name)) co_return invalid_name();
  const RotationTurns::Turn turn = co_await rotation_turns_->take(owner, name);
  for (int attempt = 0; attempt < kRotationAttempts; ++attempt) {
    auto found = co_await store_->find_key(owner, name);
    if (!found) co_return store_failed(found.error());
    if (!found.value()) co_return key_not_found();
    const NamedKeyRow& current = found.value()->key;
    auto root = root_key(false);
    if (!root) co_return root.error();
    auto material = new_wrapped_material(*root.value(), current, current.latest_version + 1);
    if (!material) co_return material.error();
    std::string check = root.value()->check_value();
    std::optional<AuditEvent> event = audit;
    if (event) event->key_version = current.latest_version + 1;
    auto added = co_await store_->add_version(current, std::move(material).value(), std::move(check),
                                              std::move(event));
    if (!added) co_return store_failed(added.error());
    if (std::holds_alternative<LatestMoved>(*added)) continue;
    cache_->forget(owner, name);
    if (std::holds_alternative<NamedKeyMissing>(*added)) co_return key_not_found();
    if (std::holds_alternative<RootKeyChanged>(*added)) co_return root_changed();
    co_return std::get<NamedKeyRow>(std::move(*added));
  }
  co_return store_failed(ovx::Error("too many rotations of this key at once"));
}

boost::asio::awaitable<KeyringResult<NamedKeyRow>> Keyring::update(std::int64_t owner,
                                                                   std::string name,
                                                                   KeyChanges changes,
                                                                   bool asks_unexportable,
                                                                   std::optional<AuditEvent> audit) const {
  if (!is_valid_key_name(name)) co_return invalid_name();
  if (asks_unexportable) {
    auto found = co_await store_->find_key(owner, name);
    if (!found) co_return store_failed(found.error());
    if (!found.value()) co_return key_not_found();
    if (found.value()->key.exportable) {
      co_return KeyringError{KeyringErrorKind::ExportableIsFinal,
                             "An exportable key stays exportable: its versions may have left already"};
    }
  }
  if (audit && changes.min_decryption_version) audit->key_version = *changes.min_decryption_version;
  auto updated = co_await store_->update_key(owner, name, changes, std::move(audit));
  if (!updated) co_return store_failed(updated.error());
  cache_->forget(owner, name);
  if (std::holds_alternative<NamedKeyMissing>(*updated)) co_return key_not_found();
  if (const auto* above = std::get_if<VersionAboveLatest>(&*updated)) {
    co_return KeyringError{KeyringErrorKind::InvalidVersion,
                           fmt::format("min_decryption_version must be from 1 to the latest version ({})",
                                       above->latest_version)};
  }
  co_return std::get<NamedKeyRow>(std::move(*updated));
}

boost::asio::awaitable<KeyringResult<NamedKeyRow>> Keyring::remove(std::int64_t owner,
                                                                   std::string name,
                                                                   std::optional<AuditEvent> audit) const {
  if (!is_valid_key_name(name)) co_return invalid_name();
  auto deleted = co_await store_->delete_key(owner, name, std::move(audit));
  if (!deleted) co_return store_failed(deleted.error());
  if (std::holds_alternative<NamedKeyMissing>(*deleted)) co_return key_not_found();
  if (std::holds_alternative<DeletionRefused>(*deleted)) {
    co_return KeyringError{KeyringErrorKind::DeletionNotAllowed,
                           "This key may not be deleted; set deletion_allowed to true first"};
  }
  cache_->forget(owner, name);
  co_return std::get<NamedKeyRow>(std::move(*deleted));
}

boost::asio::awaitable<KeyringResult<std::pair<NamedKeyRow, std::vector<ExportedVersion>>>>
Keyring::export_key(std::int64_t owner, std::string name) const {
  if (!is_valid_key_name(name)) co_return invalid_name();
  auto found = co_await store_->find_key(owner, std::move(name));
  if (!found) co_return store_failed(found.error());
  if (!found.value()) co_return key_not_found();
  NamedKeyRow row = std::move(found.value()->key);
  if (!row.exportable) {
    co_return KeyringError{KeyringErrorKind::NotExportable,
                           "This key is not exportable; set exportable to true first"};
  }
  std::vector<std::int64_t> every;
  auto versions = co_await store_->key_versions(row.id, std::move(every), true);
  if (!versions) co_return store_failed(versions.error());
  std::vector<ExportedVersion> exported;
  for (KeyVersionRow& version : versions.value()) {
    if (version.version < row.min_decryption_version || version.version > row.latest_version) continue;
    auto material = unwrap(row, version.version, version.material);
    OPENSSL_cleanse(version.material.data(), version.material.size());
    if (!material) co_return material.error();
    exported.push_back(ExportedVersion{version.version, std::move(version.created_at),
                                       std::move(material).value()});
  }
  co_return std::pair{std::move(row), std::move(exported)};
}

// Coroutine frames here stay small on purpose: Asio recycles frames of up to about 1 KiB per
// thread and allocates larger ones afresh on every call, so resolve() is split in three.
boost::asio::awaitable<KeyringResult<ResolvedKey>> Keyring::resolve(std::int64_t owner,
                                                                    std::string name,
                                                                    std::vector<std::int64_t> versions,
                                                                    bool with_latest) const {
  if (!is_valid_key_name(name)) co_return invalid_name();
  const std::uint64_t epoch = cache_->epoch();
  auto current = co_await current_state(owner, std::move(name), epoch, with_latest);
  if (!current) co_return current.error();
  if (with_latest) versions.push_back(current->row.latest_version);
  ResolvedKey key{std::move(current->row), {}};
  std::vector<std::int64_t> missing = take_cached(key, current->versions, std::move(versions));
  if (missing.empty()) co_return key;
  co_return co_await load_versions(std::move(key), std::move(missing), epoch);
}

std::optional<ResolvedKey> Keyring::resolve_cached(std::int64_t owner, std::string_view name,
                                                   std::span<const std::int64_t> versions,
                                                   bool with_latest) const {
  // A shared store may have changed under another server: only a store lookup can tell.
  if (store_->shared() || !is_valid_key_name(name)) return std::nullopt;
  return cache_->resolve(owner, name, versions, with_latest);
}

boost::asio::awaitable<KeyringResult<KeyCache::Snapshot>> Keyring::current_state(
    std::int64_t owner, std::string name, std::uint64_t epoch, bool with_latest) const {
  // An unshared store changes only through this server, which drops what it changes: the
  // cached metadata is current. A shared one may have changed under another server.
  if (!store_->shared()) {
    if (auto snapshot = cache_->find(owner, name)) co_return std::move(*snapshot);
  }
  auto found = co_await store_->find_key(owner, std::move(name));
  if (!found) co_return store_failed(found.error());
  if (!found.value()) co_return key_not_found();
  const KeyLookup& lookup = *found.value();
  KeyCache::Snapshot snapshot{lookup.key, cache_->remember(lookup.key, epoch)};
  const std::int64_t latest = lookup.key.latest_version;
  // The lookup brought the latest version's material along: the first use costs one read.
  if (with_latest && !lookup.latest_material.empty() && !snapshot.versions.contains(latest)) {
    auto added = add_version(lookup.key, epoch, latest, lookup.latest_material);
    if (!added) co_return added.error();
    snapshot.versions.emplace(latest, std::move(added).value());
  }
  co_return snapshot;
}

boost::asio::awaitable<KeyringResult<ResolvedKey>> Keyring::load_versions(
    ResolvedKey key, std::vector<std::int64_t> missing, std::uint64_t epoch) const {
  auto rows = co_await store_->key_versions(key.row.id, std::move(missing), true);
  if (!rows) co_return store_failed(rows.error());
  for (const KeyVersionRow& row : rows.value()) {
    auto added = add_version(key.row, epoch, row.version, row.material);
    if (!added) co_return added.error();
    key.versions.emplace(row.version, std::move(added).value());
  }
  co_return key;
}

KeyringResult<SharedVersionKey> Keyring::add_version(const NamedKeyRow& row, std::uint64_t epoch,
                                                     std::int64_t version,
                                                     const std::string& wrapped) const {
  auto material = unwrap(row, version, wrapped);
  if (!material) return material.error();
  const auto spec = parse_stored_type(row.type);
  if (!spec) return store_failed(ovx::Error("stored key type " + row.type + " is unknown"));
  auto prepared = make_version_key(*spec, material.value());
  if (!prepared) return KeyringError{KeyringErrorKind::Internal, prepared.error().describe()};
  cache_->add_version(row, epoch, version, prepared.value());
  return std::move(prepared).value();
}

std::vector<std::int64_t> Keyring::take_cached(ResolvedKey& key,
                                               const std::map<std::int64_t, SharedVersionKey>& cached,
                                               std::vector<std::int64_t> versions) {
  std::sort(versions.begin(), versions.end());
  versions.erase(std::unique(versions.begin(), versions.end()), versions.end());
  std::vector<std::int64_t> missing;
  for (const std::int64_t version : versions) {
    if (!key.available(version)) continue;
    if (auto it = cached.find(version); it != cached.end()) {
      key.versions.emplace(version, it->second);
    } else {
      missing.push_back(version);
    }
  }
  return missing;
}

boost::asio::awaitable<KeyringResult<std::vector<NamedKeyRow>>> Keyring::list_all(
    std::int64_t after_id, std::optional<std::int64_t> owner, std::size_t limit) const {
  auto keys = co_await store_->list_all_keys(after_id, owner, limit);
  if (!keys) co_return store_failed(keys.error());
  co_return std::move(keys).value();
}

}  // namespace ovx::api::keyring
