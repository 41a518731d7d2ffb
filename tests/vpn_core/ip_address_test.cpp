#include "ovx/tunnel/ip_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace ovx::tunnel {
namespace {

IpAddress parse_v6(const char* text) {
  std::array<std::uint8_t, 16> bytes{};
  EXPECT_EQ(inet_pton(AF_INET6, text, bytes.data()), 1) << text;
  return IpAddress::v6(bytes);
}

TEST(IpAddressTest, Ipv4IsDottedDecimal) {
  EXPECT_EQ(IpAddress::v4({10, 0, 255, 2}).to_string(), "10.0.255.2");
  EXPECT_NE(IpAddress::v4({10, 0, 0, 1}), parse_v6("a00:1::"));
}

TEST(IpAddressTest, Ipv6FollowsRfc5952) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"0:0:0:0:0:0:0:abcd", "::abcd"},
      {"::1:4832", "::1:4832"},  // not the deprecated ::0.1.72.50
      {"1::", "1::"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a lone zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longer run wins
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // equal runs: the first
      {"fd00:0:0:0:0:0:0:ffff", "fd00::ffff"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"FFFF:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_v6(c.input).to_string(), c.expected) << c.input;
}

}  // namespace
}  // namespace ovx::tunnel
