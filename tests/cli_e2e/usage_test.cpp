#include <gtest/gtest.h>

#include "cli_runner.h"

namespace ovx::test {
namespace {

struct UsageCase {
  std::vector<std::string> args;
  int status;
  const char* out_contains;  // nullptr: standard output must be empty
  const char* err_contains;  // nullptr: standard error must be empty
};

TEST(UsageTest, HelpVersionAndUsageErrorsExitAsDocumented) {
  const UsageCase cases[] = {
      {{}, 2, nullptr, "Usage: ovx-vpn-cli"},
      {{"--help"}, 0, "OVX v2.0 Quantum-Safe VPN Core CLI", nullptr},
      {{"-h"}, 0, "Subcommands:", nullptr},
      {{"-V"}, 0, "ovx-vpn-cli 0.1.0\n", nullptr},
      {{"--version"}, 0, "ovx-vpn-cli 0.1.0\n", nullptr},
      {{"help"}, 0, "Show tunnel configuration options", nullptr},
      {{"help", "register"}, 0, "--config CONFIG", nullptr},
      {{"help", "scramble"}, 0, "--pool-size POOL_SIZE", nullptr},
      {{"help", "psk-exchange"}, 0, "--peer-fingerprint HEX REQUIRED", nullptr},
      {{"psk-identity", "--help"}, 0, "--out DIR REQUIRED", nullptr},
      {{"help", "nothing"}, 2, nullptr, "nothing"},
      {{"rotate", "--help"}, 0, "--connection-id CONNECTION_ID", nullptr},
      {{"keygen", "-h"}, 0, "NAME", nullptr},
      {{"bogus"}, 2, nullptr, "bogus"},
      {{"scramble", "-p", "abc"}, 2, nullptr, "abc"},
      {{"scramble", "-p", ""}, 2, nullptr, "pool size"},
      {{"scramble", "-p", "-1"}, 2, nullptr, "-1"},
      {{"scramble", "-p", "0x10"}, 2, nullptr, "0x10"},
      {{"scramble", "-p", "1", "-p", "2"}, 2, nullptr, "--pool-size"},
      {{"scramble", "--pool-size"}, 2, nullptr, "--pool-size"},
      {{"rotate", "-c", "18446744073709551616"}, 2, nullptr, "18446744073709551616"},
      {{"rotate", "-c", "1.5"}, 2, nullptr, "1.5"},
      {{"register", "-c", "a", "--config", "b"}, 2, nullptr, "--config"},
      {{"keygen", "a", "b"}, 2, nullptr, "b"},
      {{"info", "--verbose"}, 2, nullptr, "--verbose"},
  };
  for (const UsageCase& c : cases) {
    std::string label = "args:";
    for (const auto& a : c.args) label += " [" + a + "]";
    const CliRun run = run_cli(c.args);
    EXPECT_EQ(run.status, c.status) << label;
    if (c.out_contains == nullptr) {
      EXPECT_EQ(run.out, "") << label;
    } else {
      EXPECT_NE(run.out.find(c.out_contains), std::string::npos) << label << "\n" << run.out;
    }
    if (c.err_contains == nullptr) {
      EXPECT_EQ(run.err, "") << label;
    } else {
      EXPECT_NE(run.err.find(c.err_contains), std::string::npos) << label << "\n" << run.err;
    }
  }
}

TEST(UsageTest, UnparsableLogFilterFallsBackAndTheCommandRuns) {
  const CliRun run = run_cli({"info"}, ".", {"OVX_LOG=this is not a filter ==="});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.rfind("OVX v2.0 Quantum-Safe VPN Core\n", 0), 0u);
}

}  // namespace
}  // namespace ovx::test
