// Keys this server has used lately: each key's metadata as last seen and its unwrapped versions,
// prepared for their operations. Bounded by the number of versions held; the least recently used keys
// go first. Material lives only in VersionKey objects, wiped when the last holder lets go.
//
// A key's entry is dropped whenever this server changes the key, and replaced whenever the
// store shows another row id or generation for the name (a change made elsewhere). Every
// change bumps an epoch; an entry read from the store before a change is not stored after it,
// so a lookup racing a rotation or deletion cannot bring the old state back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db/named_key_row.h"
#include "keyring/resolved_key.h"
#include "keyring/version_key.h"
#include "ovx/thread_annotations.h"

namespace ovx::api::keyring {

class KeyCache {
 public:
  explicit KeyCache(std::size_t max_versions);
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;

  struct Snapshot {
    NamedKeyRow row;
    std::map<std::int64_t, SharedVersionKey> versions;  // every cached version
  };

  // The changes seen so far; read before a store lookup and handed to remember().
  std::uint64_t epoch() const EXCLUDES(mutex_);

  // The key's cached metadata and versions, or nothing.
  std::optional<Snapshot> find(std::int64_t owner, std::string_view name) EXCLUDES(mutex_);

  // The key as a request needs it, from the entry alone: its metadata, the available ones of
  // `versions` and, when `with_latest`, the latest version. Nothing unless the entry is there and
  // holds every one of them. Copies only what the request uses, under one lookup.
  std::optional<ResolvedKey> resolve(std::int64_t owner, std::string_view name,
                                     std::span<const std::int64_t> versions, bool with_latest)
      EXCLUDES(mutex_);

  // The versions cached for `row`, after making `row` the key's metadata (replacing an entry of
  // another row id or generation). Nothing is stored when a change came after `epoch`.
  std::map<std::int64_t, SharedVersionKey> remember(const NamedKeyRow& row, std::uint64_t epoch)
      EXCLUDES(mutex_);

  // Adds an unwrapped version of `row`, unless a change came after `epoch` or the entry now
  // holds another row id or generation.
  void add_version(const NamedKeyRow& row, std::uint64_t epoch, std::int64_t version,
                   SharedVersionKey key) EXCLUDES(mutex_);

  // Drops the key's entry and bumps the epoch: this server changed it.
  void forget(std::int64_t owner, std::string_view name) EXCLUDES(mutex_);

  std::size_t cached_versions() const EXCLUDES(mutex_);

 private:
  struct Name {
    std::int64_t owner;
    std::string name;
    bool operator==(const Name&) const = default;
  };
  // Looked up by view, so that a lookup copies no name.
  struct NameView {
    std::int64_t owner;
    std::string_view name;
  };
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(const NameView& n) const {
      return std::hash<std::string_view>{}(n.name) ^ (std::hash<std::int64_t>{}(n.owner) * 0x9e3779b97f4a7c15ULL);
    }
    std::size_t operator()(const Name& n) const { return (*this)(NameView{n.owner, n.name}); }
  };
  struct NameEqual {
    using is_transparent = void;
    static NameView view(const Name& n) { return {n.owner, n.name}; }
    static NameView view(const NameView& n) { return n; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      const NameView x = view(a), y = view(b);
      return x.owner == y.owner && x.name == y.name;
    }
  };
  struct Entry {
    NamedKeyRow row;
    std::map<std::int64_t, SharedVersionKey> versions;
    std::list<Name>::iterator recency;
  };

  void touch(Entry& entry) REQUIRES(mutex_);
  void erase(std::unordered_map<Name, Entry, NameHash, NameEqual>::iterator it) REQUIRES(mutex_);
  void evict() REQUIRES(mutex_);

  const std::size_t max_versions_;
  mutable ovx::Mutex mutex_;
  std::unordered_map<Name, Entry, NameHash, NameEqual> entries_ GUARDED_BY(mutex_);
  std::list<Name> recency_ GUARDED_BY(mutex_);  // most recently used first
  std::size_t versions_held_ GUARDED_BY(mutex_) = 0;
  std::uint64_t epoch_ GUARDED_BY(mutex_) = 0;
};

}  // namespace ovx::api::keyring
