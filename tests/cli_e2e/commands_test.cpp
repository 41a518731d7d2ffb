#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <set>

#include "cli_runner.h"
#include "expect_text.h"

namespace ovx::test {
namespace {

TEST(StaticCommandsTest, InfoPrintsItsFiveLines) {
  const CliRun run = run_cli({"info"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
            "OVX v2.0 Quantum-Safe VPN Core\n"
            "  Version:    0.1.0\n"
            "  Classical:  X25519 ECDH\n"
            "  IP Scramble: Enabled (rotating anonymous pool)\n"
            "  Crypto:     OpenSSL 3 (via EVP), date-time support enabled\n");
}

TEST(StaticCommandsTest, TunnelPrintsTheDefaultSettings) {
  const CliRun run = run_cli({"tunnel"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "\n=== Tunnel Interface Configuration ===\n\n"
            "Default Tunnel Settings:\n"
            "  Tunnel IP:      10.0.0.2\n"
            "  Netmask:        32\n"
            "  DNS Servers:    [1.1.1.1, 1.0.0.1]\n"
            "  MTU:            1420\n"
            "  Peer Endpoint:  vpn.example.com:51820\n"
            "  Allowed IPs:    [0.0.0.0/0, ::/0]\n"
            "  DNS Leak Prot:  ENABLED\n"
            "  Kill Switch:    DISABLED\n"
            "\nFeatures:\n"
            "  ✓ TUN device management\n"
            "  ✓ Packet routing through VPN\n"
            "  ✓ DNS leak protection\n"
            "  ✓ Kill switch (blocks non-VPN traffic)\n"
            "  ✓ IP scrambling and rotation\n");
}

std::string keygen_pattern(std::string_view name) {
  return lit("\n=== Device Identity Generation ===\n\n") + lit("  ID:                ") + kUuid +
         "\n" + lit("  Name:              ") + lit(name) + "\n" + lit("  Created:           ") +
         "([0-9]+)\n" + lit("  Kyber768 PK:       1184 bytes\n") +
         lit("  X25519 PK:         32 bytes\n") + lit("  Kyber PK (hex):    ") + kHex32 +
         lit("...\n") + lit("  X25519 PK (hex):   ") + "([0-9a-f]{64})\n";
}

TEST(KeygenCommandTest, PrintsAFreshIdentityForTheGivenName) {
  struct Case {
    std::vector<std::string> args;
    std::string name;
  };
  const Case cases[] = {
      {{"keygen"}, "my-device"},
      {{"keygen", ""}, ""},
      {{"keygen", "router \"7\""}, "router \"7\""},
  };
  std::set<std::string> ids;
  for (const Case& c : cases) {
    const auto before = std::time(nullptr);
    const CliRun run = run_cli(c.args);
    EXPECT_EQ(run.status, 0);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(run.out, m, std::regex(keygen_pattern(c.name)))) << run.out;
    EXPECT_GE(std::stoll(m[2]), static_cast<long long>(before));
    ids.insert(m[1]);
  }
  EXPECT_EQ(ids.size(), std::size(cases));
}

TEST(ExchangeCommandTest, InitiatorFingerprintsMatchAndDifferFromTheResponder) {
  const std::string pattern = lit("\n=== OVX Hybrid Key Exchange Demo ===\n\n"
                                  "  Classical:  X25519 (255-bit security)\n"
                                  "  Post-Quantum: ML-KEM-768 (NIST FIPS 203, ~192-bit)\n\n"
                                  "[1] Server generates ML-KEM-768 identity keypair...\n"
                                  "    Encapsulation (public) key: 1184 bytes\n"
                                  "\n[2] Client initiates hybrid exchange...\n"
                                  "    X25519 ephemeral pub:  32 bytes\n"
                                  "    ML-KEM-768 ciphertext: 1088 bytes\n"
                                  "\n[3] Server processes and responds...\n"
                                  "    Server derived shared secret\n"
                                  "\n[4] Client finalizes...\n"
                                  "\n=== Exchange Results ===\n"
                                  "  Preliminary secret: ") +
                              kHex32 + "\n" + lit("  Responder secret:   ") + kHex32 + "\n" +
                              lit("  Initiator final:   ") + kHex32 + "\n" +
                              lit("\n  Note: In full WireGuard+Kyber integration, both sides\n"
                                  "  contribute X25519 material to the final session key.\n\n");
  const CliRun first = run_cli({"exchange"});
  const CliRun second = run_cli({"exchange"});
  EXPECT_EQ(first.status, 0);
  std::smatch a, b;
  ASSERT_TRUE(std::regex_match(first.out, a, std::regex(pattern))) << first.out;
  ASSERT_TRUE(std::regex_match(second.out, b, std::regex(pattern))) << second.out;
  EXPECT_EQ(a[1], a[3]);
  EXPECT_NE(a[1], a[2]);
  EXPECT_NE(a[1], b[1]);  // fresh keys on every run
}

std::string scramble_pattern(std::size_t connections, std::string_view stats, bool rotated,
                             std::string_view stats_after, std::size_t pool_size) {
  std::string p =
      lit("\n=== IP Scrambler - Anonymous Pool ===\n\n\nAssigning 5 anonymous IPs...\n");
  for (std::size_t id = 1; id <= connections; ++id) {
    p += lit("  Connection " + std::to_string(id) + " → ") + kPoolAddress + "\n";
  }
  p += lit("\nPool stats: " + std::string(stats) + "\n\nRotating connection 1...\n");
  if (rotated) {
    p += lit("  New IP for connection 1: ") + kPoolAddress + "\n" + lit("  (Old was: ") +
         kPoolAddress + lit(")\n");
  }
  p += lit("\nReleasing connection 2...\nPool stats after release: " + std::string(stats_after) +
           "\n\n✅ IP scrambler functional!\n  - Anonymous IP pool: " + std::to_string(pool_size) +
           " IPs\n  - Rotation: automatic or on-demand\n"
           "  - DNS leak protection: ENABLED (via TunnelInterface)\n");
  return p;
}

TEST(ScrambleCommandTest, ReportsAssignmentRotationAndRelease) {
  struct Case {
    std::vector<std::string> args;
    std::size_t connections;
    const char* stats;
    bool rotated;
    const char* stats_after;
    std::size_t pool_size;
  };
  const Case cases[] = {
      {{"scramble"}, 5, "(95, 5, true)", true, "(96, 4, true)", 100},
      {{"scramble", "-p", "0"}, 0, "(0, 0, true)", false, "(0, 0, true)", 0},
      {{"scramble", "--pool-size=1"}, 0, "(0, 0, true)", false, "(0, 0, true)", 1},
      {{"scramble", "--pool-size", "3"}, 2, "(0, 2, true)", false, "(1, 1, true)", 3},
      {{"scramble", "-p", "7"}, 5, "(1, 5, true)", true, "(2, 4, true)", 7},
  };
  for (const Case& c : cases) {
    const CliRun run = run_cli(c.args);
    EXPECT_EQ(run.status, 0);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(run.out, m,
                                 std::regex(scramble_pattern(c.connections, c.stats, c.rotated,
                                                             c.stats_after, c.pool_size))))
        << run.out;
    if (c.rotated) {
      const std::string first = m[1];
      EXPECT_EQ(m[c.connections + 2], first);  // "Old was" names connection 1's address
      EXPECT_EQ(first.find("::"), 0u);         // the last IPv6 address is served first
    }
    if (c.connections == 2) {
      EXPECT_EQ(std::string(m[1]).find("::"), 0u);  // an IPv6 address, then an IPv4 one
      EXPECT_EQ(std::string(m[2]).find("10."), 0u);
    }
  }
}

TEST(RotateCommandTest, PrintsTwoAddressesAndTheOutcome) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"rotate"},
        {"rotate", "-c", "0"},
        {"rotate", "--connection-id=18446744073709551615"}}) {
    const CliRun run = run_cli(args);
    EXPECT_EQ(run.status, 0);
    const std::string id = args.size() == 1 ? "1" : args.size() == 3 ? "0" : "18446744073709551615";
    const std::string pattern = lit("\n=== IP Rotation Demo ===\n\n  Initial IP for " + id + ": ") +
                                kPoolAddress + "\n" + lit("  After rotation: ") + kPoolAddress +
                                "\n\n(.*)\n";
    std::smatch m;
    ASSERT_TRUE(std::regex_match(run.out, m, std::regex(pattern))) << run.out;
    const std::string initial = m[1], after = m[2];
    if (initial == after) {
      EXPECT_EQ(m[3], "⚠️  IP unchanged (may be pool exhaustion)");
    } else {
      EXPECT_EQ(m[3], "✅ IP successfully rotated! (" + initial + " → " + after + ")");
    }
  }
}

}  // namespace
}  // namespace ovx::test
