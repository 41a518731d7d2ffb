// Identity of a VPN client device: a random id, a name, a creation time and two public keys.
// Holds public keys only; the matching secrets are discarded when the identity is created.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "ovx/error.h"
#include "ovx/secret.h"

namespace ovx {

// A 128-bit UUID.
struct DeviceId {
  std::array<std::uint8_t, 16> bytes{};  // all zero: the nil UUID

  // A random version-4 UUID. Fails only when the OS random source fails.
  static Result<DeviceId> random_v4();

  bool is_nil() const;

  // 36-character lowercase hyphenated text (8-4-4-4-12 hex digits).
  std::string to_string() const;

  friend bool operator==(const DeviceId&, const DeviceId&) = default;
};

struct DevicePublicKey {
  Bytes kyber_public_key;   // 1184 bytes when valid
  Bytes x25519_public_key;  // 32 bytes when valid
};

struct Device {
  DeviceId id;
  std::string name;        // stored unchanged, may be empty
  std::string created_at;  // whole seconds since the Unix epoch, decimal digits only
  DevicePublicKey public_key;
};

// A fresh identity named `name`: random id, the current time, a new ML-KEM-768 public key and a
// new X25519 public key (both secrets wiped at once). Fails with the key generation's error.
// A clock that reads before the epoch is recorded as "0".
Result<Device> generate_device(std::string_view name);

// Checks, stopping at the first failure: nil id ("Invalid device ID"), KEM key not 1184 bytes
// ("Invalid Kyber public key size"), X25519 key not 32 bytes ("Invalid X25519 public key
// size"). The name and creation time are not checked.
Result<void> validate_device(const Device& device);

}  // namespace ovx
