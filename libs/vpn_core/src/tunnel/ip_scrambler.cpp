#include "ovx/tunnel/ip_scrambler.h"

#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include "tunnel/uniform_draw.h"

namespace ovx::tunnel {
namespace {

using Uint128 = unsigned __int128;

// The prefix text read as a decimal number; anything else (including the usual hexadecimal
// group notation, or a value beyond 128 bits) yields 0.
Uint128 prefix_value(std::string_view text) {
  if (text.empty()) return 0;
  Uint128 value = 0;
  const Uint128 max = ~Uint128{0};
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (max - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

Result<IpAddress> random_ipv4(UniformDraw& draw, std::uint8_t octet_min, std::uint8_t octet_max) {
  auto a = draw.in_range(octet_min, octet_max);
  if (!a) return a.error();
  auto b = draw.in_range(1, 255);
  if (!b) return b.error();
  auto c = draw.in_range(2, 254);
  if (!c) return c.error();
  return IpAddress::v4({10, *a, *b, *c});
}

Result<IpAddress> random_ipv6(UniformDraw& draw, Uint128 prefix) {
  auto r = draw.any_u16();
  if (!r) return r.error();
  const Uint128 value = (prefix & ~Uint128{0xffff}) | *r;
  std::array<std::uint8_t, 16> bytes{};
  for (int i = 0; i < 16; ++i) {
    bytes[15 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  return IpAddress::v6(bytes);
}

Result<std::vector<IpAddress>> reserve_addresses(std::size_t size) {
  std::vector<IpAddress> addresses;
  try {
    addresses.reserve(size);
  } catch (const std::length_error&) {
    return Error("Pool size " + std::to_string(size) + " is too large");
  } catch (const std::bad_alloc&) {
    return Error("Pool size " + std::to_string(size) + " is too large");
  }
  return addresses;
}

}  // namespace

Result<AnonymousPool> AnonymousPool::create(std::size_t size, std::uint8_t second_octet_min,
                                            std::uint8_t second_octet_max,
                                            std::string_view ipv6_prefix) {
  if (second_octet_min > second_octet_max) {
    return Error("Second octet range is empty: minimum " + std::to_string(second_octet_min) +
                 " exceeds maximum " + std::to_string(second_octet_max));
  }
  auto addresses = reserve_addresses(size);
  if (!addresses) return addresses.error();

  AnonymousPool pool;
  pool.available_ = std::move(addresses).value();
  const std::size_t per_family = size / 2;
  UniformDraw draw;
  for (std::size_t i = 0; i < per_family; ++i) {
    auto address = random_ipv4(draw, second_octet_min, second_octet_max);
    if (!address) return address.error();
    pool.available_.push_back(*address);
  }
  const Uint128 prefix = prefix_value(ipv6_prefix);
  for (std::size_t i = 0; i < per_family; ++i) {
    auto address = random_ipv6(draw, prefix);
    if (!address) return address.error();
    pool.available_.push_back(*address);
  }
  return pool;
}

std::optional<IpAddress> AnonymousPool::assign(ConnectionId connection_id) {
  if (auto held = assigned_.find(connection_id); held != assigned_.end()) return held->second;
  if (available_.empty()) return std::nullopt;
  const IpAddress address = available_.back();
  // Record first: should a map insertion throw, the address is still in the pool.
  assigned_.insert_or_assign(connection_id, address);
  assigned_at_.insert_or_assign(connection_id, std::chrono::system_clock::now());
  available_.pop_back();
  return address;
}

std::optional<IpAddress> AnonymousPool::rotate(ConnectionId connection_id) {
  auto held = assigned_.find(connection_id);
  if (held == assigned_.end() || available_.empty()) return std::nullopt;
  const IpAddress fresh = available_.back();
  available_.pop_back();
  const IpAddress previous = held->second;
  held->second = fresh;
  assigned_at_.insert_or_assign(connection_id, std::chrono::system_clock::now());
  available_.push_back(previous);  // cannot throw: the slot just vacated is still reserved
  return fresh;
}

void AnonymousPool::release(ConnectionId connection_id) {
  auto held = assigned_.find(connection_id);
  if (held == assigned_.end()) return;
  const IpAddress address = held->second;
  assigned_.erase(held);
  assigned_at_.erase(connection_id);
  available_.push_back(address);  // cannot outgrow capacity: it was taken from this list
}

Result<IpScrambler> IpScrambler::create(std::size_t size) {
  auto pool = AnonymousPool::create(size, 0, 255, kIpv6Prefix);
  if (!pool) return Error("Failed to create anonymous pool", pool.error());
  return IpScrambler(std::make_shared<GuardedPool>(std::move(pool).value()),
                     std::make_shared<GuardedFlag>());
}

bool IpScrambler::is_enabled() const {
  std::shared_lock lock(enabled_->lock);
  return enabled_->value;
}

std::optional<IpAddress> IpScrambler::get_anonymous_ip(ConnectionId connection_id) {
  if (!is_enabled()) return std::nullopt;
  std::unique_lock lock(pool_->lock);
  return pool_->pool.assign(connection_id);
}

std::optional<IpAddress> IpScrambler::rotate_ip(ConnectionId connection_id) {
  if (!is_enabled()) return std::nullopt;
  std::unique_lock lock(pool_->lock);
  return pool_->pool.rotate(connection_id);
}

void IpScrambler::release(ConnectionId connection_id) {
  std::unique_lock lock(pool_->lock);
  pool_->pool.release(connection_id);
}

ScramblerStats IpScrambler::stats() const {
  ScramblerStats stats{};
  {
    std::shared_lock lock(pool_->lock);
    stats.available = pool_->pool.available().size();
    stats.assigned = pool_->pool.assigned().size();
  }
  stats.enabled = is_enabled();
  return stats;
}

}  // namespace ovx::tunnel
