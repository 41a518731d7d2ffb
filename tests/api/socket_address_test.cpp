// The listening address: IPv4 or bracketed IPv6 literal, then a decimal port.
#include <gtest/gtest.h>

#include <string>

#include "transport/server.h"

namespace ovx::api::transport {
namespace {

TEST(SocketAddress, ParsesLiteralsAndFormatsThemBack) {
  const std::string cases[] = {
      "0.0.0.0:8080", "127.0.0.1:0", "255.255.255.255:65535", "[::1]:80", "[::]:8080",
      "[2001:db8::1]:443",
  };
  for (const std::string& text : cases) {
    auto endpoint = parse_socket_address(text);
    if (!endpoint) {
      ADD_FAILURE() << text << ": " << endpoint.error().describe();
      continue;
    }
    EXPECT_EQ(format_socket_address(endpoint.value()), text);
  }
  auto v6 = parse_socket_address("[::1]:80");
  ASSERT_TRUE(v6.has_value());
  EXPECT_TRUE(v6.value().address().is_v6());
  EXPECT_EQ(v6.value().port(), 80);
}

TEST(SocketAddress, RefusesAnythingElse) {
  const std::string cases[] = {
      "localhost:80", "::1:80", "1.2.3.4:70000", "1.2.3.4:65536", "1.2.3.4:", "1.2.3.4:+80",
      "1.2.3.4:-1", "1.2.3.4:8o", "1.2.3.4", "[::1]", "[::1]:", ":80", "1.2.3:80",
      "1.2.3.4.5:80", " 1.2.3.4:80", "1.2.3.4:80 ", "[1.2.3.4]:80", "[::1:80", "::1]:80", "",
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(parse_socket_address(text).has_value()) << '"' << text << '"';
  }
}

TEST(SocketAddress, FormatsAnyV6EndpointInBrackets) {
  boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("fe80::1:2"), 9);
  EXPECT_EQ(format_socket_address(endpoint), "[fe80::1:2]:9");
}

}  // namespace
}  // namespace ovx::api::transport
