// An IPv4 or IPv6 address held by value, as the scrambler hands them out.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace ovx::tunnel {

class IpAddress {
 public:
  static IpAddress v4(std::array<std::uint8_t, 4> octets);
  static IpAddress v6(std::array<std::uint8_t, 16> octets);

  bool is_v4() const { return is_v4_; }
  bool is_v6() const { return !is_v4_; }

  // Network byte order; an IPv4 address uses the first 4 bytes only.
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  // Dotted decimal for IPv4, RFC 5952 compressed lowercase text for IPv6.
  std::string to_string() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  IpAddress(const std::array<std::uint8_t, 16>& bytes, bool is_v4) : bytes_(bytes), is_v4_(is_v4) {}

  std::array<std::uint8_t, 16> bytes_;
  bool is_v4_;
};

}  // namespace ovx::tunnel
