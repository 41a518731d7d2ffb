// ovx-vpn-cli hands the psk-* commands to ovx-vpn-psk, found beside it or in ../lib/ovx.
#include <filesystem>

#include "psk_hosts.h"

namespace ovx::psk_test {
namespace {

namespace fs = std::filesystem;

using Handoff = PskHosts;

TEST_F(Handoff, FindsTheHelperInTheInstalledLayoutAndSaysSoWhenItIsMissing) {
  const std::string helper = fs::path(cli_program()).parent_path() / "ovx-vpn-psk";
  fs::create_directories(dir_.file("usr/bin"));
  fs::copy_file(cli_program(), dir_.file("usr/bin/ovx-vpn-cli"));
  const std::string copy = dir_.file("usr/bin/ovx-vpn-cli");

  const Finished alone = run_to_end(dir_, copy, {"psk-fingerprint", "--identity", "a"});
  EXPECT_EQ(alone.status, std::optional<int>(1));
  EXPECT_NE(alone.err.find("Error: The psk-* commands need ovx-vpn-psk, which is installed with "
                           "ovx-vpn-cli; not found at "),
            std::string::npos)
      << alone.err;
  // The other commands do not need it.
  EXPECT_EQ(run_to_end(dir_, copy, {"info"}).status, std::optional<int>(0));

  fs::create_directories(dir_.file("usr/lib/ovx"));
  fs::copy_file(helper, dir_.file("usr/lib/ovx/ovx-vpn-psk"));
  const Finished installed = run_to_end(dir_, copy, {"psk-fingerprint", "--identity", "a"});
  EXPECT_EQ(installed.status, std::optional<int>(0)) << installed.err;
  EXPECT_EQ(installed.out, fingerprint_a_ + "\n");
}

}  // namespace
}  // namespace ovx::psk_test
