// Hands connections addresses from a pool of random "anonymous" IPv4 and IPv6 addresses,
// lets a connection swap its address (rotation) and takes addresses back on release.
// Bookkeeping only: no interface is configured and no packet is routed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ovx/error.h"
#include "ovx/tunnel/ip_address.h"

namespace ovx::tunnel {

using ConnectionId = std::uint64_t;

// The pool itself; not thread-safe on its own (IpScrambler guards it).
class AnonymousPool {
 public:
  static constexpr std::uint64_t kRotationIntervalSecs = 300;

  // Builds size/2 addresses 10.A.B.C (A in [second_octet_min, second_octet_max], B in
  // [1, 255], C in [2, 254]) followed by size/2 IPv6 addresses whose upper 112 bits come from
  // ipv6_prefix read as a decimal 128-bit number (0 when it is not one) and whose low 16 bits
  // are random. A size below 2 gives an empty pool. Fails when the bounds are reversed, the
  // address list cannot be allocated, or the random source fails.
  static Result<AnonymousPool> create(std::size_t size, std::uint8_t second_octet_min,
                                      std::uint8_t second_octet_max, std::string_view ipv6_prefix);

  // Hands the last available address to connection_id. A connection that already holds an
  // address keeps it and gets it back, so no address drops out of the pool. None when empty.
  std::optional<IpAddress> assign(ConnectionId connection_id);

  // Swaps the connection's address for the last available one and puts the old address at the
  // end of the available list. None, changing nothing, for an unknown connection or an empty
  // list.
  std::optional<IpAddress> rotate(ConnectionId connection_id);

  // Puts the connection's address back at the end of the available list; unknown ids are
  // ignored.
  void release(ConnectionId connection_id);

  // Unassigned addresses; the end of the list is handed out next.
  const std::vector<IpAddress>& available() const { return available_; }
  const std::unordered_map<ConnectionId, IpAddress>& assigned() const { return assigned_; }
  const std::unordered_map<ConnectionId, std::chrono::system_clock::time_point>& assigned_at()
      const {
    return assigned_at_;
  }
  std::uint64_t rotation_interval_secs() const { return rotation_interval_secs_; }

 private:
  AnonymousPool() = default;

  std::vector<IpAddress> available_;
  std::unordered_map<ConnectionId, IpAddress> assigned_;
  std::unordered_map<ConnectionId, std::chrono::system_clock::time_point> assigned_at_;
  std::uint64_t rotation_interval_secs_ = kRotationIntervalSecs;
};

struct ScramblerStats {
  std::size_t available;
  std::size_t assigned;
  bool enabled;
  friend bool operator==(const ScramblerStats&, const ScramblerStats&) = default;
};

// Thread-safe front of a pool. Copies share one pool and one enabled flag. Each operation holds
// at most one of the two locks at a time, so stats() is not one atomic snapshot.
class IpScrambler {
 public:
  static constexpr std::string_view kIpv6Prefix = "fd00:0000:0000:0000";

  // A pool of `size` (see AnonymousPool::create with octets 0..255), enabled.
  static Result<IpScrambler> create(std::size_t size);

  // None when disabled or the pool is empty.
  std::optional<IpAddress> get_anonymous_ip(ConnectionId connection_id);
  // None when disabled; otherwise AnonymousPool::rotate.
  std::optional<IpAddress> rotate_ip(ConnectionId connection_id);
  // Works whether or not the scrambler is enabled.
  void release(ConnectionId connection_id);

  ScramblerStats stats() const;
  bool is_enabled() const;

 private:
  struct GuardedPool {
    explicit GuardedPool(AnonymousPool p) : pool(std::move(p)) {}
    mutable std::shared_mutex lock;
    AnonymousPool pool;
  };
  struct GuardedFlag {
    mutable std::shared_mutex lock;
    bool value = true;
  };

  IpScrambler(std::shared_ptr<GuardedPool> pool, std::shared_ptr<GuardedFlag> enabled)
      : pool_(std::move(pool)), enabled_(std::move(enabled)) {}

  std::shared_ptr<GuardedPool> pool_;
  std::shared_ptr<GuardedFlag> enabled_;
};

}  // namespace ovx::tunnel
