// The values an operator types: addresses, fingerprints, the WireGuard peer, the interval.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "ovx/wg_psk/endpoint.h"
#include "ovx/wg_psk/exchange_settings.h"
#include "ovx/wg_psk/fingerprint.h"
#include "ovx/wg_psk/wg_peer.h"

namespace ovx::wg_psk {
namespace {

TEST(Endpoint, HostAndPortAreSplitAndIpv6NeedsBrackets) {
  const struct {
    const char* text;
    const char* host;  // nullptr: refused
    unsigned port;
  } cases[] = {
      {"vpn.example.net:5555", "vpn.example.net", 5555},
      {"192.0.2.7:1", "192.0.2.7", 1},
      {"[2001:db8::1]:65535", "2001:db8::1", 65535},
      {"[::1]:443", "::1", 443},
      {"2001:db8::1:5555", nullptr, 0},
      {"host", nullptr, 0},
      {"host:", nullptr, 0},
      {":5555", nullptr, 0},
      {"[]:5555", nullptr, 0},
      {"[::1:5555", nullptr, 0},
      {"host:0", nullptr, 0},
      {"host:65536", nullptr, 0},
      {"host:+80", nullptr, 0},
      {"host:80x", nullptr, 0},
      {"ho st:80", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_endpoint(c.text);
    ASSERT_EQ(parsed.has_value(), c.host != nullptr);
    if (!parsed) continue;
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->to_string(), c.text);
  }
}

TEST(Endpoint, ListenAddressesAreIpLiterals) {
  const auto v4 = parse_listen_address("0.0.0.0:5555");
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->address.ss_family, AF_INET);
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(&v4->address)->sin_port), 5555);
  const auto v6 = parse_listen_address("[::]:5555");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->address.ss_family, AF_INET6);
  EXPECT_EQ(v6->length, sizeof(sockaddr_in6));
  EXPECT_FALSE(parse_listen_address("localhost:5555").has_value());
  EXPECT_FALSE(parse_listen_address("0.0.0.0").has_value());
}

TEST(Fingerprint, ExactlySixtyFourHexDigitsInEitherCase) {
  const std::string lower = "5e54b568306fab4ead662ca5881a75b61607d15e7904ec0407d9debf526dc0ee";
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(Fingerprint::parse(upper).has_value());
  EXPECT_EQ(Fingerprint::parse(upper)->hex(), lower);
  EXPECT_TRUE(Fingerprint::parse(upper).value() == Fingerprint::parse(lower).value());
  EXPECT_FALSE(Fingerprint::parse(lower).value() == Fingerprint::parse(std::string(64, '0')).value());
  for (const std::string& bad :
       {lower.substr(1), lower + "0", lower.substr(1) + "g", std::string(""), " " + lower.substr(1),
        std::string("5e:54:b5:68:30:6f:ab:4e:ad:66:2c:a5:88:1a:75:b6")}) {
    EXPECT_FALSE(Fingerprint::parse(bad).has_value()) << bad;
  }
}

TEST(WgPeer, InterfaceNamesAndKeysAreCheckedAsWgWouldTakeThem) {
  const std::string key = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
  EXPECT_TRUE(parse_wg_peer("wg0", key).has_value());
  EXPECT_TRUE(parse_wg_peer("fifteen-chars-x", key).has_value());
  for (const char* name : {"", "sixteen-chars-xx", "wg/0", "wg 0", "wg:0", ".", ".."}) {
    EXPECT_FALSE(parse_wg_peer(name, key).has_value()) << name;
  }
  for (const std::string& bad_key : {std::string(""), key.substr(0, 43), key + "=",
                                     std::string("xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dh="),
                                     std::string("AAAA")}) {
    EXPECT_FALSE(parse_wg_peer("wg0", bad_key).has_value()) << bad_key;
  }
}

TEST(Interval, TenSecondsToOneDay) {
  EXPECT_FALSE(check_interval(9).has_value());
  EXPECT_EQ(check_interval(10)->count(), 10);
  EXPECT_EQ(check_interval(86400)->count(), 86400);
  EXPECT_FALSE(check_interval(86401).has_value());
}

}  // namespace
}  // namespace ovx::wg_psk
