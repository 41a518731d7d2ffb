#include "keyring/key_cache.h"

#include <algorithm>

namespace ovx::api::keyring {

KeyCache::KeyCache(std::size_t max_versions) : max_versions_(std::max<std::size_t>(max_versions, 1)) {}

std::uint64_t KeyCache::epoch() const {
  MutexLock lock(mutex_);
  return epoch_;
}

std::optional<KeyCache::Snapshot> KeyCache::find(std::int64_t owner, std::string_view name) {
  MutexLock lock(mutex_);
  auto it = entries_.find(NameView{owner, name});
  if (it == entries_.end()) return std::nullopt;
  touch(it->second);
  return Snapshot{it->second.row, it->second.versions};
}

std::optional<ResolvedKey> KeyCache::resolve(std::int64_t owner, std::string_view name,
                                             std::span<const std::int64_t> versions,
                                             bool with_latest) {
  MutexLock lock(mutex_);
  auto it = entries_.find(NameView{owner, name});
  if (it == entries_.end()) return std::nullopt;
  const Entry& entry = it->second;
  ResolvedKey key{entry.row, {}};
  const auto take = [&](std::int64_t version) {
    if (!key.available(version) || key.versions.contains(version)) return true;
    auto cached = entry.versions.find(version);
    if (cached == entry.versions.end()) return false;
    key.versions.emplace(version, cached->second);
    return true;
  };
  if (with_latest && !take(entry.row.latest_version)) return std::nullopt;
  for (const std::int64_t version : versions) {
    if (!take(version)) return std::nullopt;
  }
  touch(it->second);
  return key;
}

std::map<std::int64_t, SharedVersionKey> KeyCache::remember(const NamedKeyRow& row,
                                                            std::uint64_t epoch) {
  MutexLock lock(mutex_);
  Name key{row.owner, row.name};
  auto it = entries_.find(key);
  if (it != entries_.end() &&
      (it->second.row.id != row.id || it->second.row.generation != row.generation)) {
    // Changed elsewhere: what was cached may belong to versions since retired or deleted.
    erase(it);
    it = entries_.end();
  }
  if (it == entries_.end()) {
    if (epoch != epoch_) return {};
    recency_.push_front(key);
    it = entries_.emplace(std::move(key), Entry{row, {}, recency_.begin()}).first;
    evict();
    it = entries_.find(Name{row.owner, row.name});
    if (it == entries_.end()) return {};
  }
  touch(it->second);
  return it->second.versions;
}

void KeyCache::add_version(const NamedKeyRow& row, std::uint64_t epoch, std::int64_t version,
                           SharedVersionKey key) {
  MutexLock lock(mutex_);
  if (epoch != epoch_) return;
  auto it = entries_.find(NameView{row.owner, row.name});
  if (it == entries_.end() || it->second.row.id != row.id ||
      it->second.row.generation != row.generation) {
    return;
  }
  if (it->second.versions.emplace(version, std::move(key)).second) ++versions_held_;
  touch(it->second);
  evict();
}

void KeyCache::forget(std::int64_t owner, std::string_view name) {
  MutexLock lock(mutex_);
  ++epoch_;
  if (auto it = entries_.find(NameView{owner, name}); it != entries_.end()) erase(it);
}

std::size_t KeyCache::cached_versions() const {
  MutexLock lock(mutex_);
  return versions_held_;
}

void KeyCache::touch(Entry& entry) { recency_.splice(recency_.begin(), recency_, entry.recency); }

void KeyCache::erase(std::unordered_map<Name, Entry, NameHash, NameEqual>::iterator it) {
  versions_held_ -= it->second.versions.size();
  recency_.erase(it->second.recency);
  entries_.erase(it);
}

// Entries without versions count as one, so metadata alone cannot grow the cache either.
void KeyCache::evict() {
  while (!recency_.empty() && (versions_held_ > max_versions_ || entries_.size() > max_versions_)) {
    erase(entries_.find(recency_.back()));
  }
}

}  // namespace ovx::api::keyring
