// The keyring: named keys held by the server for the API key that created them, with versions,
// rotation and wrapping under the root key. Handlers call it with the authenticated owner; an
// owner never reaches another owner's key (it is missing to them).
//
// Material leaves the service only unwrapped into VersionKey objects (cached, see KeyCache) and,
// for export, as wiped buffers. Every change is answered only after the store committed it and
// this server's cache has dropped the key.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/api_tier.h"
#include "db/keyring_store.h"
#include "keyring/key_cache.h"
#include "keyring/key_type.h"
#include "keyring/keyring_error.h"
#include "keyring/keyring_metrics.h"
#include "keyring/resolved_key.h"
#include "keyring/root_key.h"
#include "keyring/rotation_turns.h"
#include "ovx/error.h"
#include "ovx/secret.h"
#include "ovx/thread_annotations.h"

namespace ovx::api::keyring {

template <typename T>
using KeyringResult = ovx::Result<T, KeyringError>;

struct KeySpec {
  std::string name;
  KeyType type = kDefaultKeyType;
  bool exportable = false;
  bool deletion_allowed = false;
  hpke::AeadId aead = kDefaultAead;  // the HPKE types' AEAD
};

// Metadata with every version's creation time.
struct KeyDescription {
  NamedKeyRow row;
  std::vector<KeyVersionRow> versions;  // without material
};

struct ExportedVersion {
  std::int64_t version = 0;
  std::string created_at;
  SecretBytes material;
};

struct KeyringSettings {
  // Unwrapped versions held in memory at most.
  std::size_t cache_versions = 10'000;
};

class Keyring {
 public:
  // With `root` the key every version is wrapped under. Without it, `pending_root_file` names
  // where the first creation of a key makes one (the embedded default: nothing is written
  // before the keyring is used).
  Keyring(std::shared_ptr<const KeyringStore> store, std::optional<RootKey> root,
          std::string pending_root_file = {}, KeyringSettings settings = {});

  // The changes below record `audit` (when given) in their own transaction, with the version
  // they concern; see KeyringStore. A refusal records nothing.

  // A new key with version 1, within the tier's limit of named keys.
  boost::asio::awaitable<KeyringResult<NamedKeyRow>> create(
      std::int64_t owner, ApiTier tier, KeySpec spec,
      std::optional<AuditEvent> audit = std::nullopt) const;
  // The owner's keys after `after` by name, at most `limit`.
  boost::asio::awaitable<KeyringResult<std::vector<NamedKeyRow>>> list(std::int64_t owner,
                                                                       std::string after,
                                                                       std::size_t limit) const;
  boost::asio::awaitable<KeyringResult<KeyDescription>> describe(std::int64_t owner,
                                                                 std::string name) const;
  // Adds the next version; concurrent rotations get consecutive versions.
  boost::asio::awaitable<KeyringResult<NamedKeyRow>> rotate(
      std::int64_t owner, std::string name, std::optional<AuditEvent> audit = std::nullopt) const;
  // `asks_unexportable`: the caller asked for exportable false, which an exportable key
  // refuses (ExportableIsFinal); otherwise it changes nothing.
  boost::asio::awaitable<KeyringResult<NamedKeyRow>> update(std::int64_t owner, std::string name,
                                                            KeyChanges changes,
                                                            bool asks_unexportable = false,
                                                            std::optional<AuditEvent> audit = std::nullopt) const;
  // Deletes the key and its material when allowed; the row as it was.
  boost::asio::awaitable<KeyringResult<NamedKeyRow>> remove(
      std::int64_t owner, std::string name, std::optional<AuditEvent> audit = std::nullopt) const;
  // Every version from min_decryption_version to the latest, unwrapped; NotExportable unless
  // the key is exportable.
  boost::asio::awaitable<KeyringResult<std::pair<NamedKeyRow, std::vector<ExportedVersion>>>>
  export_key(std::int64_t owner, std::string name) const;

  // The key with those of `versions` that are available (min_decryption_version ... latest)
  // unwrapped, and the latest too when `with_latest`. With an unshared store a cached key
  // costs no store call; with a shared one, one lookup.
  boost::asio::awaitable<KeyringResult<ResolvedKey>> resolve(std::int64_t owner, std::string name,
                                                             std::vector<std::int64_t> versions,
                                                             bool with_latest) const;
  // What resolve() answers, when this server's cache alone can say it (an unshared store, the
  // key and every version asked for cached): no coroutine and no copy of the name, which on
  // the commonest path cost more than the lookup. Nothing otherwise: resolve() then.
  std::optional<ResolvedKey> resolve_cached(std::int64_t owner, std::string_view name,
                                            std::span<const std::int64_t> versions,
                                            bool with_latest) const;

  // Every owner's keys (metadata), by row id.
  boost::asio::awaitable<KeyringResult<std::vector<NamedKeyRow>>> list_all(
      std::int64_t after_id, std::optional<std::int64_t> owner, std::size_t limit) const;

  KeyringMetrics& metrics() const { return *metrics_; }

 private:
  // The root key; with `make`, the pending one is created (file and stored check value, logged
  // as a warning) when there is none yet.
  KeyringResult<std::shared_ptr<const RootKey>> root_key(bool make) const EXCLUDES(root_mutex_);
  // Unwraps `wrapped` (Base64) as version `version` of `row`.
  KeyringResult<SecretBytes> unwrap(const NamedKeyRow& row, std::int64_t version,
                                    const std::string& wrapped) const;
  // The key's metadata and cached versions, from the cache or the store; with `with_latest`
  // the latest version too when the lookup brought it along.
  boost::asio::awaitable<KeyringResult<KeyCache::Snapshot>> current_state(std::int64_t owner,
                                                                          std::string name,
                                                                          std::uint64_t epoch,
                                                                          bool with_latest) const;
  // Adds `missing` versions from the store to `key`.
  boost::asio::awaitable<KeyringResult<ResolvedKey>> load_versions(ResolvedKey key,
                                                                   std::vector<std::int64_t> missing,
                                                                   std::uint64_t epoch) const;
  // Unwraps and prepares version `version` of `row` and caches it (see KeyCache::add_version).
  KeyringResult<SharedVersionKey> add_version(const NamedKeyRow& row, std::uint64_t epoch,
                                              std::int64_t version, const std::string& wrapped) const;
  // Moves the available ones of `versions` found in `cached` into `key`; returns the others.
  static std::vector<std::int64_t> take_cached(ResolvedKey& key,
                                               const std::map<std::int64_t, SharedVersionKey>& cached,
                                               std::vector<std::int64_t> versions);
  // Fresh material for version `version` of `row`, wrapped (Base64).
  static KeyringResult<std::string> new_wrapped_material(const RootKey& root, const NamedKeyRow& row,
                                                         std::int64_t version);

  std::shared_ptr<const KeyringStore> store_;
  const std::string pending_root_file_;
  mutable ovx::Mutex root_mutex_;
  mutable std::shared_ptr<const RootKey> root_ GUARDED_BY(root_mutex_);
  std::unique_ptr<KeyCache> cache_;
  std::unique_ptr<KeyringMetrics> metrics_;
  std::unique_ptr<RotationTurns> rotation_turns_;
};

}  // namespace ovx::api::keyring
