// Values psk-exchange refuses before it makes any connection: status 1 with a message for a
// bad value, 2 for the command line's grammar.
#include <fcntl.h>
#include <sys/socket.h>

#include <filesystem>

#include "psk_hosts.h"

namespace ovx::psk_test {
namespace {

using BadInput = PskHosts;

TEST_F(BadInput, IsRefusedBeforeAnyConnectionWithAClearMessage) {
  // Where the connecting side would go: anything arriving here is a connection made too early.
  const UniqueSocket trap(listening_socket(port_));
  dir_.write("open/identity.key", dir_.read("a/identity.key"), 0640);
  dir_.write("open/identity.crt", dir_.read("a/identity.crt"));
  dir_.write("mixed/identity.key", dir_.read("a/identity.key"), 0600);
  dir_.write("mixed/identity.crt", dir_.read("b/identity.crt"));
  std::filesystem::create_directory(dir_.file("a-dir.psk"));

  enum How { kSet, kNoValue, kLeftOut };  // the option's value replaced, missing, or no option
  struct Case {
    std::string option;
    How how;
    std::string value;
    std::vector<std::string> more;  // added at the end
    int status;
    std::string message;  // part of standard error
  };
  const std::string wg_key = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
  const Case cases[] = {
      {"--identity", kSet, "nowhere", {}, 1,
       "Error: Cannot read identity key `nowhere/identity.key`: No such file or directory\n"},
      {"--identity", kSet, "open", {}, 1,
       "Error: Identity key `open/identity.key` is open to group or others (mode 0640); make it "
       "private: chmod 600 open/identity.key\n"},
      {"--identity", kSet, "mixed", {}, 1,
       "Error: Identity key `mixed/identity.key` does not match the certificate "
       "`mixed/identity.crt`\n"},
      {"--peer-fingerprint", kSet, "not-hex", {}, 1,
       "Error: Malformed fingerprint `not-hex`: expected 64 hex digits"},
      {"--peer-fingerprint", kSet, std::string(63, 'a'), {}, 1, "Malformed fingerprint"},
      {"--peer-fingerprint", kSet, std::string(64, 'g'), {}, 1, "Malformed fingerprint"},
      {"--psk-file", kSet, "missing/b.psk", {}, 1,
       "Error: Cannot use the directory `missing` of the PSK file `missing/b.psk`: No such file "
       "or directory\n"},
      {"--psk-file", kSet, "a-dir.psk", {}, 1, "Error: PSK file `a-dir.psk` is a directory\n"},
      {"--interval", kSet, "9", {}, 1,
       "Error: Interval of 9 s is out of range: 10 to 86400 seconds\n"},
      {"--interval", kSet, "86401", {}, 1, "Error: Interval of 86401 s is out of range"},
      {"--connect", kSet, "127.0.0.1", {}, 1,
       "Error: Address `127.0.0.1` has no port: expected HOST:PORT\n"},
      {"--connect", kSet, "::1:5000", {}, 1, "write an IPv6 address in brackets"},
      {"--wg-interface", kSet, "wg0", {"--wg-peer", "short"}, 1,
       "Error: WireGuard public key `short` is not Base64 of 32 bytes"},
      {"--wg-interface", kSet, "far-too-long-name", {"--wg-peer", wg_key}, 1,
       "Error: WireGuard interface name `far-too-long-name` is not usable"},
      // The command line's grammar.
      {"--interval", kSet, "ten", {}, 2, "'ten' is not a valid interval"},
      {"--interval", kSet, "0x10", {}, 2, "'0x10' is not a valid interval"},
      {"--wg-interface", kSet, "wg0", {}, 2, "--wg-interface requires --wg-peer"},
      {"--listen", kSet, "127.0.0.1:1", {}, 2, "--listen excludes --connect"},
      {"--connect", kLeftOut, "", {}, 2, "--listen or --connect is required"},
      {"--identity", kLeftOut, "", {}, 2, "--identity is required"},
      {"--psk-file", kNoValue, "", {}, 2, "--psk-file"},
      {"--verbose", kSet, "1", {}, 2, "--verbose"},
  };
  for (const Case& c : cases) {
    const std::pair<std::string, std::string> defaults[] = {{"--connect", address()},
                                                            {"--identity", "b"},
                                                            {"--peer-fingerprint", fingerprint_a_},
                                                            {"--psk-file", "b.psk"}};
    std::vector<std::string> args = {"psk-exchange"};
    bool is_default = false;
    for (const auto& [option, value] : defaults) {
      if (option != c.option) {
        args.insert(args.end(), {option, value});
      } else {
        is_default = true;
      }
    }
    if (c.how == kSet) args.insert(args.end(), {c.option, c.value});
    if (c.how == kNoValue) args.push_back(c.option);
    args.insert(args.end(), c.more.begin(), c.more.end());
    SCOPED_TRACE(c.option + " " + c.value + (is_default ? "" : " (added)"));
    const Finished run = run_to_end(dir_, cli_program(), args);
    EXPECT_EQ(run.status, std::optional<int>(c.status));
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  ::fcntl(trap.get(), F_SETFL, O_NONBLOCK);
  EXPECT_LT(::accept(trap.get(), nullptr, nullptr), 0) << "a refused command connected";
  EXPECT_FALSE(std::filesystem::exists(dir_.file("b.psk")));
}

}  // namespace
}  // namespace ovx::psk_test
