// Configuration of one VPN client device (identity, tunnel settings, server) and its TOML file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ovx/device.h"
#include "ovx/error.h"
#include "ovx/secret.h"

namespace ovx {

// The demonstration VPN server (a reserved example name) and its endpoint.
inline constexpr std::string_view kDemoServerHost = "vpn.example.com";
inline constexpr std::string_view kDemoServerEndpoint = "vpn.example.com:51820";

struct TunnelConfig {
  std::string address;           // CIDR
  std::vector<std::string> dns;  // in order of preference
  std::uint16_t mtu = 0;
  std::string endpoint;                  // host:port
  std::vector<std::string> allowed_ips;  // CIDR ranges routed through the tunnel
};

// 10.0.0.2/32, DNS 1.1.1.1 and 1.0.0.1, MTU 1420, the demonstration endpoint, all IPv4 and IPv6.
TunnelConfig default_tunnel_config();

struct DeviceConfig {
  Device device;
  TunnelConfig tunnel;
  Bytes server_public_key;  // empty while the server is not known
  std::string server_endpoint;

  // The whole record as TOML: the device's and server's keys at the top level, then
  // [public_key], then [tunnel]; arrays of two or more elements one element per line. Fails only
  // on a text that is not valid UTF-8, which no TOML string can hold.
  Result<std::string> to_toml() const;

  // Writes to_toml() to `path` in one write, creating or truncating the file; no temporary
  // file, no directory creation. An I/O failure carries the OS description (strerror).
  Result<void> save(const std::string& path) const;
};

}  // namespace ovx
