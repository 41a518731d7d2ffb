// The addresses of the two sides: `HOST:PORT` to connect to, `ADDR:PORT` to listen on.
// IPv6 addresses are written in brackets: `[::1]:5555`.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "ovx/error.h"

namespace ovx::wg_psk {

struct Endpoint {
  std::string host;  // a name or an address literal, without brackets
  std::uint16_t port = 0;

  std::string to_string() const;  // brackets put back around an IPv6 address
};

// Splits `HOST:PORT`. The port is 1-65535 in decimal; the host is not resolved here.
Result<Endpoint> parse_endpoint(std::string_view text);

// A socket address to listen on: `ADDR:PORT` with ADDR an IPv4 or IPv6 literal.
struct ListenAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
  Endpoint endpoint;
};
Result<ListenAddress> parse_listen_address(std::string_view text);

}  // namespace ovx::wg_psk
