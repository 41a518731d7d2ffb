#include "ovx/wg_psk/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace ovx::wg_psk {

std::string Endpoint::to_string() const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Result<Endpoint> parse_endpoint(std::string_view text) {
  const std::string shown(text);
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return Error("Address `" + shown + "` has no port: expected HOST:PORT");
  }
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.starts_with('[') || host.ends_with(']')) {
    if (host.size() < 3 || !host.starts_with('[') || !host.ends_with(']')) {
      return Error("Address `" + shown + "` has unbalanced brackets");
    }
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Error("Address `" + shown + "`: write an IPv6 address in brackets, as [::1]:PORT");
  }
  if (host.empty()) return Error("Address `" + shown + "` has no host");
  for (const char c : host) {
    if (c <= ' ' || c == '/' || c == '[' || c == ']' || c == 0x7f) {
      return Error("Address `" + shown + "` has a character that no host name or address holds");
    }
  }
  unsigned port = 0;
  const char* end = port_text.data() + port_text.size();
  const auto [stop, ec] = std::from_chars(port_text.data(), end, port);
  if (port_text.empty() || ec != std::errc() || stop != end || port == 0 || port > 65535) {
    return Error("Address `" + shown + "` has no valid port (1-65535)");
  }
  return Endpoint{std::string(host), static_cast<std::uint16_t>(port)};
}

Result<ListenAddress> parse_listen_address(std::string_view text) {
  auto endpoint = parse_endpoint(text);
  if (!endpoint) return endpoint.error();
  ListenAddress out;
  out.endpoint = *endpoint;
  const std::string& host = endpoint->host;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.address);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(endpoint->port);
    out.length = sizeof(sockaddr_in);
  } else if (out.address = {}; ::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(endpoint->port);
    out.length = sizeof(sockaddr_in6);
  } else {
    return Error("Listen address `" + std::string(text) +
                 "` is not an IP address and port: expected ADDR:PORT, as 0.0.0.0:5555 or [::]:5555");
  }
  return out;
}

}  // namespace ovx::wg_psk
